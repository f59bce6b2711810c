// Test support: verifies an access token with the Python joserfc library
// (testdata/verify_token.py under the python3 first on PATH). A missing
// interpreter or library is an error, never a silent pass.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/core/error.h"
#include "platform/core/json_reader.h"
#include "platform/core/json_writer.h"

namespace brenvix::tokenissuer::testing {

struct VerifiedToken {
  std::string header;   // the protected header's JSON text
  std::string payload;  // the claims' JSON text
};

// `public_jwk_json` is the verifying key as JSON.
inline Result<VerifiedToken> VerifyWithJoserfc(const std::string& public_jwk_json,
                                               const std::string& token) {
  namespace fs = std::filesystem;
  char dir_template[] = "/tmp/verify-token-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return Failf("cannot make a temporary directory");
  const fs::path dir(dir_template);
  {
    std::ofstream in(dir / "in.json", std::ios::binary);
    in << "{\"jwk\":" << public_jwk_json << ",\"token\":" << json::Quote(token) << "}";
  }
  const fs::path script =
      fs::path(BRX_SOURCE_DIR) / "token-issuer/tokenissuer/testdata/verify_token.py";
  std::string command = "python3 '" + script.string() + "' < '" + (dir / "in.json").string() +
                        "' > '" + (dir / "out.json").string() + "' 2> '" +
                        (dir / "err.txt").string() + "'";
  int status = std::system(command.c_str());
  auto read = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  };
  std::string out = read(dir / "out.json");
  std::string err = read(dir / "err.txt");
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failf("joserfc verifier failed (status {}): {}", status, err);
  }
  auto result = json::ParseDocument(out);
  if (!result || !result->IsObject()) return Failf("joserfc verifier wrote {}", out);
  const json::Value* ok = result->Find("ok");
  if (!ok || !ok->AsBool()) {
    const json::Value* why = result->Find("error");
    return Failf("joserfc refused the token: {}", why ? why->AsString() : out);
  }
  return VerifiedToken{result->Find("header")->AsString(), result->Find("payload")->AsString()};
}

}  // namespace brenvix::tokenissuer::testing

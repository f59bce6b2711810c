// Certificates made at test time, and files holding them.
#pragma once

#include <chrono>
#include <string>

namespace brenvix::servertools::testing {

struct PemPair {
  std::string cert;
  std::string key;
};

// A self-signed EC P-256 certificate for "localhost" and 127.0.0.1 with
// `common_name` as its subject.
PemPair MakeSelfSigned(const std::string& common_name);
// The same, valid from `not_before` to `not_after` (seconds since the epoch).
PemPair MakeSelfSignedValid(const std::string& common_name, std::chrono::sys_seconds not_before,
                            std::chrono::sys_seconds not_after);

// A fresh directory under the system's temporary directory.
std::string MakeTempDir();
void WriteFile(const std::string& path, const std::string& content);

}  // namespace brenvix::servertools::testing

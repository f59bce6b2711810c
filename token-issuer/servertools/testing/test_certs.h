// Certificates made at test time, and files holding them.
#pragma once

#include <string>

namespace brenvix::servertools::testing {

struct PemPair {
  std::string cert;
  std::string key;
};

// A self-signed EC P-256 certificate for "localhost" and 127.0.0.1 with
// `common_name` as its subject.
PemPair MakeSelfSigned(const std::string& common_name);

// A fresh directory under the system's temporary directory.
std::string MakeTempDir();
void WriteFile(const std::string& path, const std::string& content);

}  // namespace brenvix::servertools::testing

// Entry point of the token issuer. Start-up and wiring grow here as the
// components land; for now it answers --help.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "Usage of brenvix-token-issuer:\n"
    "  --datadog-agent-host string\n"
    "  --datadog-env string\n"
    "  --datadog-stats-port uint\n"
    "  --datadog-version string\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stderr);
      return 0;
    }
  }
  std::fputs(kUsage, stderr);
  return 2;
}

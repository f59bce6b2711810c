/*
 * Runs an external interpreter through the shell, passing the request and collecting both output
 * streams as files in a fresh temporary directory. The files are read and the directory removed
 * before the exit status is judged, so a failed run also cleans up.
 */
#include "platform/jose/oracle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brenvix::jose::testing {

namespace {

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string_view Name(Oracle o) { return o == Oracle::kPython ? "python joserfc" : "node jose"; }

Result<std::string> RunOracle(Oracle oracle, std::string_view request_json) {
  namespace fs = std::filesystem;
  const fs::path source(BRX_JOSE_SOURCE_DIR);
  // Must be a writable array: mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/jose-oracle-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return Failf("cannot make a temporary directory");
  const fs::path dir(dir_template);
  {
    // The enclosing block closes the stream, flushing the request before the child reads it.
    std::ofstream out(dir / "in.json", std::ios::binary);
    out << request_json;
  }
  std::string command = oracle == Oracle::kPython
                            ? "python3 '" + (source / "testdata" / "oracle.py").string() + "'"
                            : "node '" + (source / "testdata" / "oracle.mjs").string() + "'";
  command += " < '" + (dir / "in.json").string() + "' > '" + (dir / "out.json").string() +
             "' 2> '" + (dir / "err.txt").string() + "'";
  int status = std::system(command.c_str());
  std::string out = ReadFile(dir / "out.json");
  std::string err = ReadFile(dir / "err.txt");
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Covers a child that could not be started, one ended by a signal, and a nonzero exit, such as
  // the shell's 127 for a missing command.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failf("{} oracle failed (status {}): {}", Name(oracle), status, err);
  }
  return out;
}

}  // namespace brenvix::jose::testing

/*
 * Runs a node script over a directory of inputs and parses what it prints as JSON. The checks for
 * node and for package.json come before the launch, so a missing tool ends in skip, while trouble
 * after that point ends in error. The answer is usable when both texts are empty.
 */
#include "platform/testing/reference_run.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace brenvix::testsupport {
namespace {

std::string Quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

ReferenceRun RunNodeReference(const std::filesystem::path& script,
                              const std::filesystem::path& corpus,
                              const std::filesystem::path& package) {
  ReferenceRun run;
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    run.skip = "node is not on PATH; the reference cannot run";
    return run;
  }
  if (!std::filesystem::exists(package / "package.json")) {
    run.skip = package.filename().string() + " is not installed (run `npm ci` in tests/)";
    return run;
  }
  const std::string cmd = "node " + Quoted(script) + " " + Quoted(corpus) + " " + Quoted(package);
  // pclose as the deleter closes the stream and waits for the child on every return below.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) {
    run.error = "cannot start node";
    return run;
  }
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get()))
    out.append(buf.data(), n);
  // Exceptions are off, so text that is not JSON, empty output included, comes back as a discarded
  // value.
  run.answer = nlohmann::json::parse(out, nullptr, false);
  if (run.answer.is_discarded()) run.error = "reference output is not JSON: " + out.substr(0, 200);
  return run;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace brenvix::testsupport

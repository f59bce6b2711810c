#include "cmd/brenvix-token-issuer/flags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace brenvix::cmd {
namespace {

using Outcome = FlagParse::Outcome;

TEST(FlagsTest, ParseTable) {
  struct Case {
    std::vector<std::string_view> args;
    Outcome outcome;
    std::map<std::string, std::string> given;
  } cases[] = {
      {{}, Outcome::kOk, {}},
      {{"--datadog-env=prod"}, Outcome::kOk, {{"datadog.env", "prod"}}},
      {{"--datadog-env", "prod"}, Outcome::kOk, {{"datadog.env", "prod"}}},
      {{"--datadog-env="}, Outcome::kOk, {{"datadog.env", ""}}},
      {{"--datadog-version", "-x"}, Outcome::kOk, {{"datadog.version", "-x"}}},
      {{"--datadog-stats-port=0x10"}, Outcome::kOk, {{"datadog.statsd_port", "16"}}},
      {{"--datadog-stats-port", "9125", "--datadog-stats-port=1"},
       Outcome::kOk,
       {{"datadog.statsd_port", "1"}}},
      {{"serve", "-", "--datadog-agent-host=h", "extra"},
       Outcome::kOk,
       {{"datadog.agent_host", "h"}}},
      {{"--", "--unknown"}, Outcome::kOk, {}},
      {{"--help"}, Outcome::kHelp, {}},
      {{"-h"}, Outcome::kHelp, {}},
      {{"--datadog-env=x", "-help"}, Outcome::kHelp, {}},
      {{"--datadog-stats-port=abc"}, Outcome::kError, {}},
      {{"--datadog-stats-port="}, Outcome::kError, {}},
      {{"--datadog-stats-port"}, Outcome::kError, {}},
      {{"--datadog-env"}, Outcome::kError, {}},
      {{"--unknown"}, Outcome::kError, {}},
      {{"-x"}, Outcome::kError, {}},
      {{"---datadog-env=x"}, Outcome::kError, {}},
      {{"--=x"}, Outcome::kError, {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    FlagParse p = ParseFlags(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << p.error;
    if (c.outcome == Outcome::kOk) {
      EXPECT_EQ(p.values.given, c.given);
    }
    if (c.outcome == Outcome::kError) {
      EXPECT_FALSE(p.error.empty());
    }
  }
}

TEST(FlagsTest, DefaultsOfAllFlags) {
  FlagParse p = ParseFlags({});
  EXPECT_EQ(p.values.defaults, (std::map<std::string, std::string>{{"datadog.agent_host", ""},
                                                                   {"datadog.env", ""},
                                                                   {"datadog.statsd_port", "8125"},
                                                                   {"datadog.version", ""}}));
}

TEST(FlagsTest, UsageNamesEveryFlagWithItsHelpAndDefault) {
  const std::string u = Usage();
  for (const char* part :
       {"--datadog-agent-host string", "Datadog agent host", "--datadog-env string", "Datadog env",
        "--datadog-version string", "Datadog version", "--datadog-stats-port int",
        "Datadog statsd port (default 8125)"}) {
    EXPECT_NE(u.find(part), std::string::npos) << part << "\n" << u;
  }
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

RunResult RunIssuer(std::vector<std::string> args) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<std::string> all = {BRX_ISSUER_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  RunResult r;
  const int rc = posix_spawn(&pid, BRX_ISSUER_BINARY, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  EXPECT_EQ(rc, 0);
  // Outputs are a few lines; the pipes hold them while the child runs.
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.out = Drain(out[0]);
  r.err = Drain(err[0]);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(FlagsBinaryTest, BadStatsPortExitsTwoWithUsageOnStandardError) {
  RunResult r = RunIssuer({"--datadog-stats-port=abc"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("abc"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(Usage()), std::string::npos) << r.err;
}

TEST(FlagsBinaryTest, UnknownFlagExitsTwo) {
  RunResult r = RunIssuer({"--no-such-flag"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(Usage()), std::string::npos) << r.err;
}

TEST(FlagsBinaryTest, HelpExitsZeroWithUsageOnStandardError) {
  for (const char* help : {"--help", "-h"}) {
    RunResult r = RunIssuer({help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out, "") << help;
    EXPECT_EQ(r.err, Usage()) << help;
  }
}

}  // namespace
}  // namespace brenvix::cmd

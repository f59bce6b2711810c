/*
 * Checks how settings become a DatadogConfig and which configs are refused. The settings tests
 * swap the process logger for one that keeps its records, because the reader reports a wrong type
 * through that logger. Validation logs nothing and is tested without the fixture.
 */
#include "tel/config.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/logging/logger.h"

namespace brenvix::tel {
namespace {

using logging::Level;

// Keeps the records logged through the process logger.
class Capture : public logging::Handler {
 public:
  struct Line {
    Level level;
    std::string message;
  };
  bool Enabled(const Context&, Level) const override { return true; }
  void Handle(const Context&, const logging::Record& r) const override {
    std::lock_guard lock(mu_);
    lines_.push_back({r.level, r.message});
  }
  // Returns this same handler, so records from a derived logger land in the same list; the
  // attributes are dropped.
  std::shared_ptr<const Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return self_.lock();
  }
  std::shared_ptr<const Handler> WithGroup(std::string) const override { return self_.lock(); }
  static std::shared_ptr<Capture> Make() {
    // Objects must be made here: without self_ set, WithAttrs and WithGroup would return null. The
    // link is weak because an owning one would keep the object alive for good.
    auto c = std::make_shared<Capture>();
    c->self_ = c;
    return c;
  }
  std::vector<Line> lines() const {
    // Copies the list under the lock, so the caller can go through it while others still log.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::weak_ptr<Capture> self_;
  mutable std::mutex mu_;
  mutable std::vector<Line> lines_;
};

class DatadogConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::make_unique<logging::Logger>(logging::GetLogger());
    capture_ = Capture::Make();
    logging::SetLogger(logging::Logger(capture_));
  }
  // Puts the earlier process logger back, so that later tests in the same process do not log into
  // this capture.
  void TearDown() override { logging::SetLogger(*saved_); }
  std::unique_ptr<logging::Logger> saved_;
  std::shared_ptr<Capture> capture_;
};

TEST_F(DatadogConfigTest, TypeMustBeExactlyDatadog) {
  // The match is exact: a capital letter or a trailing blank is enough to refuse. Each of the four
  // values logs one warning, hence the four lines below.
  for (const char* type : {"", "Datadog", "noop", "datadog "}) {
    auto [cfg, enabled] =
        getDatadogConfigFromSettings(settings::Settings::ForTest({{"datadog.type", type}}));
    EXPECT_FALSE(enabled) << type;
    EXPECT_EQ(cfg, DatadogConfig{}) << type;
  }
  auto lines = capture_->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, Level::kWarn);
  EXPECT_EQ(lines[0].message, "telemetry type is not `datadog`");
}

TEST_F(DatadogConfigTest, DefaultsFillTheConfig) {
  auto [cfg, enabled] =
      getDatadogConfigFromSettings(settings::Settings::ForTest({{"datadog.type", "datadog"}}));
  ASSERT_TRUE(enabled);
  DatadogConfig want;
  want.Service = "token-issuer";
  want.Env = "local";
  want.Version = "dev";
  want.AgentPort = 8126;
  want.DogstatsdAddr = ":8125";
  want.MetricsNamespace = "ti.";
  want.TraceSampleRate = 1.0;
  // An empty tags text still splits into one empty tag, so the list is not empty. In the same way
  // the empty host leaves only ":8125" above.
  want.EnvTags = {""};
  EXPECT_EQ(cfg, want);
  EXPECT_TRUE(capture_->lines().empty());
}

TEST_F(DatadogConfigTest, ValuesAndTags) {
  struct Case {
    const char* tags;
    std::vector<std::string> want;
  } cases[] = {
      {"team:a region:b", {"team:a", "region:b"}},
      {"team:a  region:b", {"team:a", "", "region:b"}},
      {"solo", {"solo"}},
  };
  for (const auto& c : cases) {
    auto [cfg, enabled] = getDatadogConfigFromSettings(settings::Settings::ForTest({
        {"datadog.type", "datadog"},
        {"datadog.agent_host", "agent.local"},
        {"datadog.statsd_port", "9125"},
        {"datadog.trace_port", "9126"},
        {"datadog.sample_rate", "0.5"},
        {"datadog.tags", c.tags},
    }));
    ASSERT_TRUE(enabled);
    EXPECT_EQ(cfg.AgentHost, "agent.local");
    EXPECT_EQ(cfg.DogstatsdAddr, "agent.local:9125");
    EXPECT_EQ(cfg.AgentPort, 9126);
    EXPECT_EQ(cfg.TraceSampleRate, 0.5);
    EXPECT_EQ(cfg.EnvTags, c.want) << c.tags;
  }
}

TEST(ValidateDatadogConfigTest, Messages) {
  // Env is left empty on purpose, to show the replacement. The two failing configs each clear one
  // required field, so each message has a single cause.
  DatadogConfig ok;
  ok.Service = "s";
  ok.Version = "v";
  auto v = ValidateDatadogConfig(ok);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Env, "placeholder");
  DatadogConfig no_service = ok;
  no_service.Service = "";
  EXPECT_EQ(ValidateDatadogConfig(no_service).error().Message(),
            "datadog config: service name is required");
  DatadogConfig no_version = ok;
  no_version.Version = "";
  no_version.Env = "prod";
  EXPECT_EQ(ValidateDatadogConfig(no_version).error().Message(),
            "datadog config: version is required");
}

}  // namespace
}  // namespace brenvix::tel

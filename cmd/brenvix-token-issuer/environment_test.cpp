// What start-up announces of the environment beyond the configuration's
// keys, and that no announcement carries a secret.
#include "cmd/brenvix-token-issuer/environment.h"

#include <gtest/gtest.h>

#include <variant>

namespace brenvix::cmd {
namespace {

using Env = std::map<std::string, std::string>;

Result<std::vector<Notice>> NoticesFor(const Env& env) {
  settings::LoadOptions o;
  o.config_dir = "/nonexistent/environment-test";
  o.environment = env;
  auto s = settings::LoadConfig(std::move(o));
  EXPECT_TRUE(s);
  return EnvironmentNotices(*s, env);
}

// "message attr=value ..." with lists joined by commas: one line a notice.
std::vector<std::string> Lines(const std::vector<Notice>& notices) {
  std::vector<std::string> out;
  for (const Notice& n : notices) {
    std::string line = n.message;
    for (const logging::Attr& a : n.attrs) {
      line += " " + a.key + "=";
      if (const auto* s = std::get_if<std::string>(&a.value.get())) {
        line += *s;
      } else if (const auto* l = std::get_if<logging::Value::Strings>(&a.value.get())) {
        for (std::size_t i = 0; i < l->size(); ++i) line += (i ? "," : "") + (*l)[i];
      }
    }
    out.push_back(line);
  }
  return out;
}

TEST(EnvironmentNoticesTest, NothingBeyondTheKeysSaysNothing) {
  auto notices = NoticesFor({{"PATH", "/bin"}, {"HOME", "/root"}, {"TOKEN_ISSUER_PORT", "1"}});
  ASSERT_TRUE(notices);
  EXPECT_TRUE(notices->empty()) << testing::PrintToString(Lines(*notices));
}

TEST(EnvironmentNoticesTest, EachSwitchInForceIsNamedWithoutItsSecret) {
  auto notices = NoticesFor({
      {"TLS", "1"},
      {"SERVER", "prod"},
      {"TLS_INSECURE_SKIP_VERIFY", "true"},
      {"BRENVOXRM_PROXY_URL", "http://proxyuser:proxysecret@proxy.example:3128"},
      {"PROXY_URL", "http://ignored.example:1"},
      {"DEBUG", "1"},
      {"BRENVOXRM_ENABLE_PRINT_CURL", "t"},
      {"BRENVOXRM_REQUEST_TIMEOUT", "30s"},
      {"SSLKEYLOGFILE", "/tmp/keys.log"},
      {"https_proxy", "http://u:envsecret@egress.example:8080"},
      {"NO_PROXY", ".internal"},
      {"MALLOC_ARENA_MAX", "2"},
  });
  ASSERT_TRUE(notices) << notices.error().Message();
  const std::vector<std::string> want = {
      "environment variables named after a configuration section are ignored "
      "variables=SERVER,TLS",
      "product client settings taken from the environment variables=BRENVOXRM_REQUEST_TIMEOUT,"
      "TLS_INSECURE_SKIP_VERIFY,BRENVOXRM_PROXY_URL,DEBUG,BRENVOXRM_ENABLE_PRINT_CURL",
      "product calls do not verify the server's certificate variable=TLS_INSECURE_SKIP_VERIFY",
      "product calls go through a proxy variable=BRENVOXRM_PROXY_URL "
      "proxy=http://xxxxx@proxy.example:3128",
      "product calls and their bodies are written to standard error variable=DEBUG",
      "product calls are printed as command lines on standard error "
      "variable=BRENVOXRM_ENABLE_PRINT_CURL",
      "TLS secrets of outbound connections are written to a file variable=SSLKEYLOGFILE "
      "path=/tmp/keys.log",
      "outbound calls go through a proxy from the environment variable=https_proxy "
      "proxy=http://xxxxx@egress.example:8080",
      "library settings taken from the environment variables=NO_PROXY,MALLOC_ARENA_MAX",
  };
  EXPECT_EQ(Lines(*notices), want);
}

TEST(EnvironmentNoticesTest, SwitchesSetOffAreNotWeakenings) {
  auto notices = NoticesFor({{"BRENVOXRM_TLS_INSECURE_SKIP_VERIFY", "false"}, {"DEBUG", "0"}});
  ASSERT_TRUE(notices);
  EXPECT_EQ(Lines(*notices),
            std::vector<std::string>{"product client settings taken from the environment "
                                     "variables=BRENVOXRM_TLS_INSECURE_SKIP_VERIFY,DEBUG"});
}

// A proxy URL the client would ignore is refused, its userinfo masked.
TEST(EnvironmentNoticesTest, AProxyURLThatCannotServeIsRefused) {
  struct Case {
    const char* value;
    const char* shown;  // nullptr: accepted
  };
  const Case cases[] = {
      {"http://proxy.example:3128", nullptr},
      {"socks5h://proxy.example:1080", nullptr},
      {"proxy.example:3128", R"("proxy.example:3128")"},
      {"ftp://proxy.example", R"("ftp://proxy.example")"},
      {"http://user:pw@", R"("http://xxxxx@")"},
      {"http://us er:pw@proxy example", R"("http://xxxxx@proxy example")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto notices = NoticesFor({{"PROXY_URL", c.value}});
    if (c.shown == nullptr) {
      EXPECT_TRUE(notices) << notices.error().Message();
      continue;
    }
    ASSERT_FALSE(notices);
    EXPECT_EQ(notices.error().Message(),
              std::string("invalid configuration: PROXY_URL must be a proxy URL (http, "
                          "https, socks4, socks4a, socks5 or socks5h, with a host), got: ") +
                  c.shown);
  }
}

}  // namespace
}  // namespace brenvix::cmd

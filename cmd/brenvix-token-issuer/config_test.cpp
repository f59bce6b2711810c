// The configuration as the process loads it: flags, environment, the file
// found in a directory standing in for /etc/brenvix, and the defaults.
#include "cmd/brenvix-token-issuer/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <variant>
#include <vector>

#include "platform/settings/keys.h"
#include "token-issuer/servertools/connection_caps.h"

namespace brenvix::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::string>;
using Files = std::map<std::string, std::string>;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "config_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The certificate and key paths that TLS, on by default, needs.
Env TLSFiles() { return {{"QDX_CERT", "/tls/cert.pem"}, {"QDX_CERT_KEY", "/tls/key.pem"}}; }

FlagValues Flags(std::vector<std::string_view> args) {
  FlagParse p = ParseFlags(args);
  EXPECT_EQ(p.outcome, FlagParse::Outcome::kOk) << p.error;
  return p.values;
}

using Want =
    std::variant<std::int64_t, bool, Duration, std::string, double, std::uint16_t, Strings>;

struct Case {
  const char* name;
  Files files;  // file name in the directory -> text
  Env env;
  std::vector<std::string_view> args;
  std::string_view key;
  Want want;
};

// The settings pass the check (`refused` null) or fail it with that text.
void ExpectValidation(const settings::Settings& s, const char* refused) {
  Status st = ValidateSettings(s);
  if (refused == nullptr) {
    EXPECT_TRUE(st) << st.error().Message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), refused);
  }
}

void Check(const settings::Settings& s, std::string_view key, const Want& want) {
  std::visit(
      [&](const auto& w) {
        using T = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          EXPECT_EQ(s.GetInt(key), w);
        }
        if constexpr (std::is_same_v<T, bool>) {
          EXPECT_EQ(s.GetBool(key), w);
        }
        if constexpr (std::is_same_v<T, Duration>) {
          EXPECT_EQ(s.GetDuration(key), w);
        }
        if constexpr (std::is_same_v<T, std::string>) {
          EXPECT_EQ(s.GetString(key), w);
        }
        if constexpr (std::is_same_v<T, double>) {
          EXPECT_EQ(s.GetFloat64(key), w);
        }
        if constexpr (std::is_same_v<T, std::uint16_t>) {
          EXPECT_EQ(s.GetUint16(key), w);
        }
        if constexpr (std::is_same_v<T, Strings>) {
          EXPECT_EQ(s.GetStringSlice(key), w);
        }
      },
      want);
}

constexpr const char* kHcl = "token-issuer.hcl";
using I = std::int64_t;
using S = std::string;

// Every precedence rule and conversion of the configuration, one row each.
const Case kCases[] = {
    // Layers: flag > environment (key in capitals, then own names) > file > default.
    {"default", {}, {}, {}, "server.port", I{20000}},
    {"file beats default", {{kHcl, "server { port = 9000 }"}}, {}, {}, "server.port", I{9000}},
    {"env name beats file",
     {{kHcl, "server { port = 9000 }"}},
     {{"TOKEN_ISSUER_PORT", "8081"}},
     {},
     "server.port",
     I{8081}},
    {"key in capitals beats env name",
     {},
     {{"SERVER.PORT", "8082"}, {"TOKEN_ISSUER_PORT", "8081"}},
     {},
     "server.port",
     I{8082}},
    {"key in capitals for a key without names",
     {},
     {{"BVX_API_HOST", "https://h.example"}},
     {},
     "bvx_api_host",
     S("https://h.example")},
    {"empty variable is unset, file stays",
     {{kHcl, "server { timeout = \"5s\" }"}},
     {{"TOKEN_ISSUER_TIMEOUT", ""}},
     {},
     "server.timeout",
     Duration(5s)},
    {"empty variable is unset, default stays",
     {},
     {{"TOKEN_ISSUER_TIMEOUT", ""}, {"SERVER", ""}},
     {},
     "server.timeout",
     Duration(60s)},
    {"environment names are case-sensitive",
     {},
     {{"token_issuer_port", "1"}},
     {},
     "server.port",
     I{20000}},
    // datadog.version: flag > DD_VERSION > DD_GIT_COMMIT_SHA > file > "dev".
    {"version flag",
     {{kHcl, "datadog { version = \"file\" }"}},
     {{"DD_VERSION", "v"}, {"DD_GIT_COMMIT_SHA", "sha"}},
     {"--datadog-version=flag"},
     "datadog.version",
     S("flag")},
    {"version first env name",
     {{kHcl, "datadog { version = \"file\" }"}},
     {{"DD_VERSION", "v"}, {"DD_GIT_COMMIT_SHA", "sha"}},
     {},
     "datadog.version",
     S("v")},
    {"version second env name",
     {{kHcl, "datadog { version = \"file\" }"}},
     {{"DD_GIT_COMMIT_SHA", "sha"}},
     {},
     "datadog.version",
     S("sha")},
    {"version file",
     {{kHcl, "datadog { version = \"file\" }"}},
     {},
     {},
     "datadog.version",
     S("file")},
    {"version default", {}, {}, {}, "datadog.version", S("dev")},
    // A flag counts only when given; its default hides nothing.
    {"empty flag default hides no default", {}, {}, {}, "datadog.env", S("local")},
    {"empty flag default hides no file value",
     {{kHcl, "datadog { agent_host = \"agent\" }"}},
     {},
     {},
     "datadog.agent_host",
     S("agent")},
    {"flag default below env",
     {},
     {{"DD_DOGSTATSD_PORT", "9125"}},
     {},
     "datadog.statsd_port",
     I{9125}},
    {"flag default below file",
     {{kHcl, "datadog { statsd_port = 7125 }"}},
     {},
     {},
     "datadog.statsd_port",
     I{7125}},
    {"given flag beats env",
     {},
     {{"DD_DOGSTATSD_PORT", "9125"}},
     {"--datadog-stats-port", "1234"},
     "datadog.statsd_port",
     I{1234}},
    {"flag value as next argument",
     {},
     {},
     {"--datadog-agent-host", "dd.local", "ignored"},
     "datadog.agent_host",
     S("dd.local")},
    // A variable named after a section sets and hides nothing; a file
    // that gives a section a plain value hides its keys' defaults.
    {"SERVER hides no server key",
     {{kHcl, "server { port = 9000 }"}},
     {{"SERVER", "x"}, {"TOKEN_ISSUER_PORT", "8081"}},
     {},
     "server.port",
     I{8081}},
    {"SERVER hides no file value",
     {{kHcl, "server { port = 9000 }"}},
     {{"SERVER", "x"}},
     {},
     "server.port",
     I{9000}},
    {"SERVER hides no server default",
     {},
     {{"SERVER", "x"}},
     {},
     "server.skip_health_check_logs",
     true},
    {"TLS leaves TLS on", {}, {{"TLS", "1"}}, {}, "tls.enabled", true},
    {"key in capitals beside SERVER",
     {},
     {{"SERVER", "x"}, {"SERVER.PORT", "1"}},
     {},
     "server.port",
     I{1}},
    {"CACHE.API_KEY_HASH hides none of its keys",
     {},
     {{"CACHE.API_KEY_HASH", "x"}},
     {},
     "cache.api_key_hash.max_items",
     I{2000}},
    {"CACHE hides no nested key",
     {},
     {{"CACHE", "x"}},
     {},
     "cache.api_key_hash.max_items",
     I{2000}},
    {"two server blocks: unset",
     {{kHcl, "server { port = 1 }\nserver { port = 2 }"}},
     {},
     {},
     "server.port",
     I{0}},
    {"two server blocks: defaults do not apply",
     {{kHcl, "server { port = 1 }\nserver { port = 2 }"}},
     {},
     {},
     "server.timeout",
     Duration(0s)},
    {"two server blocks: env still sets",
     {{kHcl, "server { port = 1 }\nserver { port = 2 }"}},
     {{"TOKEN_ISSUER_PORT", "8081"}},
     {},
     "server.port",
     I{8081}},
    {"plain file value hides defaults", {{kHcl, "server = \"x\""}}, {}, {}, "server.port", I{0}},
    {"plain file value hides the flag default",
     {{kHcl, "datadog = 1"}},
     {},
     {},
     "datadog.statsd_port",
     I{0}},
    {"plain file value: given flag still counts",
     {{kHcl, "datadog = 1"}},
     {},
     {"--datadog-stats-port=5"},
     "datadog.statsd_port",
     I{5}},
    // The file.
    {"keys without regard to case",
     {{kHcl, "Server { Port = 9000 }"}},
     {},
     {},
     "server.port",
     I{9000}},
    {"dotted attribute beats block in the store (start-up refuses the pair)",
     {{kHcl, "server.port = 1\nserver { port = 2 }"}},
     {},
     {},
     "server.port",
     I{1}},
    {"nested blocks",
     {{kHcl, "cache { api_key_hash { max_items = 10 } }"}},
     {},
     {},
     "cache.api_key_hash.max_items",
     I{10}},
    {"json before hcl, read as HCL",
     {{"token-issuer.json", "server { port = 1 }"}, {kHcl, "server { port = 2 }"}},
     {},
     {},
     "server.port",
     I{1}},
    {"JSON content is read too",
     {{"token-issuer.json", "{\"server\": {\"port\": 5}}"}},
     {},
     {},
     "server.port",
     I{5}},
    {"name without extension last",
     {{"token-issuer", "server { port = 1 }"}, {"token-issuer.ini", "server { port = 3 }"}},
     {},
     {},
     "server.port",
     I{3}},
    {"name without extension alone",
     {{"token-issuer", "server { port = 4 }"}},
     {},
     {},
     "server.port",
     I{4}},
    {"other base names are not read",
     {{"other.hcl", "server { port = 4 }"}},
     {},
     {},
     "server.port",
     I{20000}},
    {"unknown keys are ignored",
     {{kHcl, "nobody { reads = \"this\" }"}},
     {},
     {},
     "server.port",
     I{20000}},
    // Conversions.
    {"integer from 8080.0", {}, {{"TOKEN_ISSUER_PORT", "8080.0"}}, {}, "server.port", I{8080}},
    {"integer from 10.5", {}, {{"TOKEN_ISSUER_PORT", "10.5"}}, {}, "server.port", I{10}},
    {"integer from hex", {}, {{"TOKEN_ISSUER_PORT", "0x1F90"}}, {}, "server.port", I{8080}},
    {"integer from octal", {}, {{"TOKEN_ISSUER_PORT", "0o17"}}, {}, "server.port", I{15}},
    {"integer from leading zero", {}, {{"TOKEN_ISSUER_PORT", "017"}}, {}, "server.port", I{15}},
    {"integer from binary", {}, {{"TOKEN_ISSUER_PORT", "0b101"}}, {}, "server.port", I{5}},
    {"integer from 80a", {}, {{"TOKEN_ISSUER_PORT", "80a"}}, {}, "server.port", I{0}},
    {"integer from file float",
     {{kHcl, "server { port = 8080.9 }"}},
     {},
     {},
     "server.port",
     I{8080}},
    {"integer from file text",
     {{kHcl, "server { port = \"0x10\" }"}},
     {},
     {},
     "server.port",
     I{16}},
    {"duration without unit is ns",
     {},
     {{"TOKEN_ISSUER_TIMEOUT", "30"}},
     {},
     "server.timeout",
     Duration(30ns)},
    {"duration with unit",
     {},
     {{"TOKEN_ISSUER_TIMEOUT", "30s"}},
     {},
     "server.timeout",
     Duration(30s)},
    {"duration sequence",
     {},
     {{"TOKEN_ISSUER_TIMEOUT", "1h30m"}},
     {},
     "server.timeout",
     Duration(90min)},
    {"duration fraction",
     {},
     {{"TOKEN_ISSUER_TIMEOUT", "1.5h"}},
     {},
     "server.timeout",
     Duration(90min)},
    {"duration bad", {}, {{"TOKEN_ISSUER_TIMEOUT", "soon"}}, {}, "server.timeout", Duration(0s)},
    {"duration from file number",
     {{kHcl, "server { timeout = 30 }"}},
     {},
     {},
     "server.timeout",
     Duration(30ns)},
    {"boolean yes is false",
     {},
     {{"TOKEN_ISSUER_CONJUR_API_ENABLED", "yes"}},
     {},
     "features.conjur_enabled",
     false},
    {"boolean 1",
     {},
     {{"TOKEN_ISSUER_CONJUR_API_ENABLED", "1"}},
     {},
     "features.conjur_enabled",
     true},
    {"boolean t",
     {},
     {{"TOKEN_ISSUER_CONJUR_API_ENABLED", "t"}},
     {},
     "features.conjur_enabled",
     true},
    {"boolean TRUE",
     {},
     {{"TOKEN_ISSUER_CONJUR_API_ENABLED", "TRUE"}},
     {},
     "features.conjur_enabled",
     true},
    {"boolean from file number",
     {{kHcl, "features { conjur_enabled = 2 }"}},
     {},
     {},
     "features.conjur_enabled",
     true},
    {"boolean false beats true default", {}, {{"QDX_USE_TLS", "false"}}, {}, "tls.enabled", false},
    {"16-bit from hex",
     {},
     {{"QDX_TLS_MIN_VERSION", "0x0303"}},
     {},
     "tls.min_version",
     std::uint16_t{0x0303}},
    {"16-bit negative",
     {},
     {{"QDX_TLS_MIN_VERSION", "-1"}},
     {},
     "tls.min_version",
     std::uint16_t{0}},
    {"16-bit too large",
     {},
     {{"QDX_TLS_MAX_VERSION", "65536"}},
     {},
     "tls.max_version",
     std::uint16_t{0}},
    {"float", {}, {{"DD_TRACE_SAMPLE_RATE", "0.25"}}, {}, "datadog.sample_rate", 0.25},
    {"float bad", {}, {{"DD_TRACE_SAMPLE_RATE", "half"}}, {}, "datadog.sample_rate", 0.0},
    {"float default", {}, {}, {}, "datadog.sample_rate", 1.0},
    {"text from file number", {{kHcl, "datadog { env = 12 }"}}, {}, {}, "datadog.env", S("12")},
    {"text from file boolean",
     {{kHcl, "datadog { env = true }"}},
     {},
     {},
     "datadog.env",
     S("true")},
    {"text from file list", {{kHcl, "datadog { env = [\"a\"] }"}}, {}, {}, "datadog.env", S("")},
    {"list from env text",
     {},
     {{"TOKEN_ISSUER_DERP_MESH_WITH", " a  b\tc "}},
     {},
     "derp.mesh_with",
     Strings{"a", "b", "c"}},
    {"list from file list",
     {{kHcl, "derp { mesh_with = [\"a b\", 2] }"}},
     {},
     {},
     "derp.mesh_with",
     Strings{"a b", "2"}},
    {"list from file single value",
     {{kHcl, "derp { mesh_with = 5 }"}},
     {},
     {},
     "derp.mesh_with",
     Strings{"5"}},
    {"list unset", {}, {}, {}, "derp.mesh_with", Strings{}},
    {"audience default",
     {},
     {},
     {},
     settings::kServerTokenAudience,
     S(settings::kDefaultTokenAudience)},
    {"audience from env",
     {},
     {{"TOKEN_ISSUER_TOKEN_AUDIENCE", "aud.example"}},
     {},
     settings::kServerTokenAudience,
     S("aud.example")},
};

TEST(LoadConfigTest, PrecedenceAndConversions) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, text] : c.files) std::ofstream(dir.path() / name) << text;
    auto s = LoadConfigWith(Flags(c.args), c.env, dir.path().string());
    ASSERT_TRUE(s) << s.error().Message();
    Check(*s, c.key, c.want);
  }
}

TEST(LoadConfigTest, EveryKeyReadsItsDefaultWithNothingConfigured) {
  TempDir dir;
  auto s = LoadConfigWith(Flags({}), {}, dir.path().string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ConfigFileUsed(), "");
  for (const settings::KeyEntry& k : settings::KeyTable()) {
    SCOPED_TRACE(k.key);
    if (k.default_value) {
      EXPECT_EQ(s->GetString(k.key), *k.default_value);
    } else {
      EXPECT_EQ(s->GetString(k.key), "");
    }
  }
  EXPECT_EQ(s->GetString("datadog.type"), "");
}

TEST(LoadConfigTest, TheFileReadIsReported) {
  TempDir dir;
  std::ofstream(dir.path() / "token-issuer.yaml") << "mimic { conjur = \"mimic.hcl\" }\n";
  auto s = LoadConfigWith(Flags({}), {}, dir.path().string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ConfigFileUsed(), (dir.path() / "token-issuer.yaml").string());
  EXPECT_EQ(s->GetString("mimic.conjur"), "mimic.hcl");
}

// The file is named: a YAML file is read as HCL too, and its error then
// says which file that was.
TEST(LoadConfigTest, InvalidFileFailsNamingTheFileAndTheParserPosition) {
  for (const char* name : {"token-issuer.hcl", "token-issuer.yaml"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::ofstream(dir.path() / name) << "server {\n  port = 1\n";
    auto s = LoadConfigWith(Flags({}), {}, dir.path().string());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with(
        "could not read config file: While parsing config: " + (dir.path() / name).string() +
        ": At 3:"))
        << s.error().Message();
  }
}

TEST(LoadConfigTest, UnknownKeysOfTheFileAreOneWarnNamingTheFile) {
  TempDir dir;
  auto none = LoadConfigWith(Flags({}), {}, dir.path().string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(FileNotices(*none).empty());

  std::ofstream(dir.path() / kHcl) << "server {\n  port = 1234\n}\n";
  auto known = LoadConfigWith(Flags({}), {}, dir.path().string());
  ASSERT_TRUE(known);
  EXPECT_TRUE(FileNotices(*known).empty());

  std::ofstream(dir.path() / kHcl) << "server {\n  prot = 1234\n}\nColour = \"red\"\n";
  auto s = LoadConfigWith(Flags({}), {}, dir.path().string());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(ValidateSettings(*LoadConfigWith(Flags({}), TLSFiles(), dir.path().string())));
  std::vector<Notice> notices = FileNotices(*s);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, "unknown keys in the configuration file are ignored");
  ASSERT_EQ(notices[0].attrs.size(), 2u);
  EXPECT_EQ(notices[0].attrs[0].key, "file");
  EXPECT_EQ(std::get<std::string>(notices[0].attrs[0].value.get()), (dir.path() / kHcl).string());
  EXPECT_EQ(notices[0].attrs[1].key, "keys");
  EXPECT_EQ(std::get<Strings>(notices[0].attrs[1].value.get()), (Strings{"colour", "server.prot"}));
}

// Values at the edges of what each key can hold: those that would leave the
// service unable to serve are refused at start-up, naming the key; the
// longest durations are taken as they are (every deadline built from them
// saturates) and intervals too short to be sane are held to a floor where
// they are used.
TEST(ValidateSettingsTest, EdgeValues) {
  struct Case {
    std::string variable;
    std::string value;
    std::string refused;  // empty: accepted
  };
  const Case cases[] = {
      {"TOKEN_ISSUER_TIMEOUT", "9223372036s", ""},
      {"TOKEN_ISSUER_TIMEOUT", "2562047h", ""},
      {"TOKEN_ISSUER_CACHE_MAX_UPDATE_TIMEOUT", "2562047h", ""},
      {"TOKEN_ISSUER_CACHE_UPDATE_RESPONSE_TIMEOUT", "2562047h", ""},
      {"TOKEN_ISSUER_CACHE_TTL", "2562047h", ""},
      {"TOKEN_ISSUER_JWKS_MIN_REFRESH_INTERVAL", "2562047h", ""},
      {"TOKEN_ISSUER_JWKS_MIN_REFRESH_INTERVAL", "1ns", ""},
      {"TOKEN_ISSUER_JWKS_REGISTER_TIMEOUT", "2562047h", ""},
      {"QDX_TLS_CERT_RELOAD_INTERVAL", "2562047h", ""},
      {"QDX_TLS_CERT_RELOAD_INTERVAL", "1ns", ""},
      {"TOKEN_ISSUER_CACHE_MAX_WORKERS", "1", ""},
      {"TOKEN_ISSUER_CACHE_MAX_WORKERS", "512", ""},
      {"TOKEN_ISSUER_CACHE_MAX_WORKERS", "0",
       "invalid configuration: cache.max_workers must be a whole number from 1 to 512, got: "
       "\"0\""},
      {"TOKEN_ISSUER_CACHE_MAX_WORKERS", "-1",
       "invalid configuration: cache.max_workers must be a whole number from 1 to 512, got: "
       "\"-1\""},
      {"TOKEN_ISSUER_CACHE_MAX_WORKERS", "many",
       "invalid configuration: cache.max_workers must be a whole number from 1 to 512, got: "
       "\"many\""},
      {"TOKEN_ISSUER_CACHE_MAX_WORKERS", "513",
       "invalid configuration: cache.max_workers must be a whole number from 1 to 512, got: "
       "\"513\""},
      // Addresses: the product's must be http or https (a bare name is left
      // to the product client, which names it); the DERP admission URL must
      // be one an outbound call can ask. A userinfo is never shown.
      {"BVX_API_HOST", "https://api.example.com/base", ""},
      {"BVX_API_HOST", "api.example.com", ""},
      {"BVX_API_HOST", "ftp://api.example.com",
       "invalid configuration: bvx_api_host must be an http or https URL, got: "
       "\"ftp://api.example.com\""},
      {"BVX_API_HOST", "ftp://user:secret@api.example.com",
       "invalid configuration: bvx_api_host must be an http or https URL, got: "
       "\"ftp://xxxxx@api.example.com\""},
      {"TOKEN_ISSUER_DERP_VERIFY_CLIENT_URL", "https://admit.example/verify", ""},
      {"TOKEN_ISSUER_DERP_VERIFY_CLIENT_URL", "http://127.0.0.1:8080", ""},
      {"TOKEN_ISSUER_DERP_VERIFY_CLIENT_URL", "file:///etc/passwd",
       "invalid configuration: derp.verify_client_url must be an http or https URL with a host, "
       "got: \"file:///etc/passwd\""},
      {"TOKEN_ISSUER_DERP_VERIFY_CLIENT_URL", "admit.example/verify",
       "invalid configuration: derp.verify_client_url must be an http or https URL with a host, "
       "got: \"admit.example/verify\""},
      {"TOKEN_ISSUER_DERP_VERIFY_CLIENT_URL", "https://u:pw@/verify",
       "invalid configuration: derp.verify_client_url must be an http or https URL with a host, "
       "got: \"https://xxxxx@/verify\""},
      {"TOKEN_ISSUER_HEALTH_PORT", "21809", ""},
      {"TOKEN_ISSUER_HEALTH_PORT", "65535", ""},
      {"TOKEN_ISSUER_HEALTH_PORT", "abc",
       "invalid configuration: server.health_port must be a port from 1 to 65535, got: \"abc\""},
      {"TOKEN_ISSUER_HEALTH_PORT", "0",
       "invalid configuration: server.health_port must be a port from 1 to 65535, got: \"0\""},
      {"TOKEN_ISSUER_HEALTH_PORT", "65536",
       "invalid configuration: server.health_port must be a port from 1 to 65535, got: "
       "\"65536\""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    Env env = TLSFiles();
    env[c.variable] = c.value;
    auto s = LoadConfigWith(Flags({}), env, dir.path().string());
    ASSERT_TRUE(s) << s.error().Message();
    auto valid = ValidateSettings(*s);
    if (c.refused.empty()) {
      EXPECT_TRUE(valid) << valid.error().Message();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().Message(), c.refused);
    }
  }
  auto defaults = LoadConfigWith(Flags({}), TLSFiles(), dir.path().string());
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(ValidateSettings(*defaults));
}

// Values that read cleanly but name no usable listener: the readiness
// port on the main port, TLS on without a certificate or key path.
TEST(ValidateSettingsTest, ListenerSettingsThatCannotServe) {
  struct Case {
    Env env;
    std::string_view file;
    const char* refused;  // nullptr: accepted
  };
  const Case cases[] = {
      {{{"TOKEN_ISSUER_PORT", "8443"}, {"TOKEN_ISSUER_HEALTH_PORT", "8443"}},
       "",
       "invalid configuration: server.health_port must be another port than server.port, got: "
       "\"8443\""},
      {{{"TOKEN_ISSUER_PORT", "0x50"}, {"TOKEN_ISSUER_HEALTH_PORT", "80"}},
       "",
       "invalid configuration: server.health_port must be another port than server.port, got: "
       "\"80\""},
      {{{"TOKEN_ISSUER_HEALTH_PORT", "20000"}},
       "",
       "invalid configuration: server.health_port must be another port than server.port, got: "
       "\"20000\""},
      {{{"TOKEN_ISSUER_PORT", "8443"}, {"TOKEN_ISSUER_HEALTH_PORT", "8444"}}, "", nullptr},
      {{{"QDX_CERT", ""}},
       "",
       "invalid configuration: tls.cert must be the path of a PEM file when tls.enabled is on, "
       "got: \"\""},
      {{{"QDX_CERT_KEY", ""}},
       "",
       "invalid configuration: tls.key must be the path of a PEM file when tls.enabled is on, "
       "got: \"\""},
      {{{"QDX_CERT", ""}},
       "tls { cert = \"\" }",
       "invalid configuration: tls.cert must be the path of a PEM file when tls.enabled is on, "
       "got: \"\""},
      {{{"QDX_CERT", ""}, {"QDX_CERT_KEY", ""}, {"QDX_USE_TLS", "false"}}, "", nullptr},
      {{}, "tls {\n  cert = \"/c.pem\"\n  key = \"/k.pem\"\n}", nullptr},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // An empty variable counts as unset.
    Env env = c.file.empty() ? TLSFiles() : Env{};
    for (const auto& [k, v] : c.env) env[k] = v;
    if (!c.file.empty()) std::ofstream(dir.path() / kHcl) << c.file;
    SCOPED_TRACE(::testing::PrintToString(env) + " file: " + std::string(c.file));
    auto s = LoadConfigWith(Flags({}), env, dir.path().string());
    ASSERT_TRUE(s) << s.error().Message();
    ExpectValidation(*s, c.refused);
  }
}

// A section that the file gives a plain value or writes twice would leave
// all its keys unset (TLS off among them): refused, naming the section and
// the file. A section or key written in two letter cases is written twice.
TEST(ValidateSettingsTest, FileSectionsMustBeSingleBlocks) {
  struct Case {
    const char* file;
    const char* refused;  // nullptr: accepted; {file} stands for the file's path
  };
  const Case cases[] = {
      {"tls { enabled = true }", nullptr},
      {"tls = true", R"(invalid configuration: tls must be a single block, got: "true" in {file})"},
      {"server { port = 1 }\nserver { port = 2 }",
       "invalid configuration: server must be a single block, got: 2 blocks in {file}"},
      {"server { port = 1 }\nServer { port = 2 }",
       "invalid configuration: server must be a single block, got: 2 blocks (written Server and "
       "server) in {file}"},
      {"Server { Prot = 1 }\nserver {}",
       "invalid configuration: server must be a single block, got: 2 blocks (written Server and "
       "server) in {file}"},
      {"SERVER { timeout = \"30\" }\nServer {}\nserver {}",
       "invalid configuration: server must be a single block, got: 3 blocks (written SERVER and "
       "Server and server) in {file}"},
      {"cache {\n  API_KEY_HASH { max_items = 1 }\n  api_key_hash { max_items = 2 }\n}",
       "invalid configuration: cache.api_key_hash must be a single block, got: 2 blocks (written "
       "API_KEY_HASH and api_key_hash) in {file}"},
      {"server {\n  Port = 1\n  port = 2\n}",
       "invalid configuration: server.port must be written once, got: Port and port in {file}"},
      {"Server.Port = 1\nserver.port = 2",
       "invalid configuration: server.port must be written once, got: Server.Port and server.port "
       "in {file}"},
      {"Colour = 1\ncolour = 2", nullptr},  // a name nothing reads is only warned about
      {"SERVER { timeout = \"30\" }",
       "invalid configuration: server.timeout must be a duration of zero or more with a unit, "
       "such as 30s, got: \"30\""},
      {"cache { api_key_hash = \"x\" }",
       R"(invalid configuration: cache.api_key_hash must be a single block, got: "x" in {file})"},
      {"datadog = [1, 2]",
       "invalid configuration: datadog must be a single block, got: a list in {file}"},
      {"server { port = 1.5 }",
       R"(invalid configuration: server.port must be a port from 1 to 65535, got: "1.5")"},
      {"server { timeout = 30 }",
       "invalid configuration: server.timeout must be a duration of zero or more with a unit, "
       "such as 30s, got: \"30\""},
      {"features { conjur_enabled = 2 }",
       R"(invalid configuration: features.conjur_enabled must be true or false, got: "2")"},
      {"datadog { env = [\"a\"] }",
       "invalid configuration: datadog.env must be a text, got: a list"},
      {"server { port = 8080.0 }\nfeatures { conjur_enabled = 0 }", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    std::ofstream(dir.path() / kHcl) << c.file;
    auto s = LoadConfigWith(Flags({}), TLSFiles(), dir.path().string());
    ASSERT_TRUE(s) << s.error().Message();
    std::string refused = c.refused ? c.refused : "";
    if (auto at = refused.find("{file}"); at != std::string::npos) {
      refused.replace(at, 6, (dir.path() / kHcl).string());
    }
    ExpectValidation(*s, c.refused ? refused.c_str() : nullptr);
  }
}

// A key the file writes twice would be read from one writing, the other
// dropped unseen: refused, naming the key, each writing as written (a name
// twice in one block with its places) and the file, never a value. Lists
// written twice are appended by the grammar and keep both; the environment
// over the file is no conflict.
TEST(ValidateSettingsTest, AKeyWrittenTwiceInTheFileIsRefusedNamingItsWritings) {
  struct Case {
    const char* file;
    const char* key;       // nullptr: accepted
    const char* writings;  // as the refusal names them
    Env env = {};
  };
  const Case cases[] = {
      {"server { port = 8443  port = 9443 }", "server.port",
       "server { port } at 1:10 and server { port } at 1:23"},
      {"server {\n  port = 8443\n  port = 8443\n}", "server.port",  // equal values too
       "server { port } at 2:3 and server { port } at 3:3"},
      {"server.port = 8443\nserver {\n  port = 9443\n}", "server.port",
       "server { port } and server.port"},
      {"server {\n  port = 9443\n}\nserver.port = 8443", "server.port",
       "server { port } and server.port"},
      {"server.port = 8443\nserver.port = 9443", "server.port",
       "server.port at 1:1 and server.port at 2:1"},
      {"SERVER.PORT = 8443\nserver { port = 9443 }", "server.port",
       "SERVER.PORT and server { port }"},
      {"Server { port = 8443 }\nserver.Port = 9443", "server.port",
       "Server { port } and server.Port"},
      {"server.port = 1\nserver.port = 2\nserver.port = 3\nserver.port = 4\nserver { port = 5 }",
       "server.port", "server { port } and server.port at 1:1 and server.port at 2:1 and 2 more"},
      {"{\"server\": {\"port\": 8443, \"port\": 9443}}", "server.port",
       "server { port } at 1:13 and server { port } at 1:27"},
      // The same name in two letter cases keeps its refusal.
      {"server {\n  Port = 1\n  port = 2\n}", "server.port", "Port and port"},
      {"cache {\n  api_key_hash.max_items = 5\n  api_key_hash { max_items = 6 }\n}",
       "cache.api_key_hash.max_items",
       "cache { api_key_hash { max_items } } and cache { api_key_hash.max_items }"},
      {"cache.api_key_hash { max_items = 5 }\ncache { api_key_hash { max_items = 6 } }",
       "cache.api_key_hash.max_items",
       "cache { api_key_hash { max_items } } and cache.api_key_hash { max_items }"},
      {"derp.mesh_with = [\"a:1\"]\nderp { mesh_with = [\"b:2\"] }", "derp.mesh_with",
       "derp { mesh_with } and derp.mesh_with"},
      {"protocol_diagnostics {\n  probe_psk = \"first-secret\"\n  probe_psk = \"second\"\n}",
       "protocol_diagnostics.probe_psk",
       "protocol_diagnostics { probe_psk } at 2:3 and protocol_diagnostics { probe_psk } at 3:3"},
      // Once in the file and once in the environment: the environment wins.
      {"server { port = 8443 }", nullptr, nullptr, {{"TOKEN_ISSUER_PORT", "9443"}}},
      {"server { port = 8443 }", nullptr, nullptr, {{"SERVER.PORT", "9443"}}},
      {"server {\n  prot = 1\n  prot = 2\n}\ncolour = 1\ncolour = 2", nullptr, nullptr},
      {"derp {\n  mesh_with = [\"a:1\"]\n  mesh_with = [\"b:2\"]\n}", nullptr, nullptr},
      {"server { port = 8443 }\nserver.health_port = 9443", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    std::ofstream(dir.path() / kHcl) << c.file;
    Env env = TLSFiles();
    env.insert(c.env.begin(), c.env.end());
    auto s = LoadConfigWith(Flags({}), env, dir.path().string());
    ASSERT_TRUE(s) << s.error().Message();
    const std::string refused =
        c.key == nullptr
            ? ""
            : fmt::format("invalid configuration: {} must be written once, got: {} in {}", c.key,
                          c.writings, (dir.path() / kHcl).string());
    ExpectValidation(*s, c.key == nullptr ? nullptr : refused.c_str());
  }
  // Lists written twice in one block keep both.
  TempDir dir;
  std::ofstream(dir.path() / kHcl) << "derp {\n  mesh_with = [\"a:1\"]\n  mesh_with = [\"b:2\"]\n}";
  auto s = LoadConfigWith(Flags({}), TLSFiles(), dir.path().string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetStringSlice("derp.mesh_with"), (Strings{"a:1", "b:2"}));
}

// The start-up line, by attribute: what an operator checks first.
TEST(StartupSummaryTest, NamesVersionFileMaskedHostFeaturesReloadAndCaps) {
  auto text = [](const logging::Value& v) -> std::string {
    if (const auto* s = std::get_if<std::string>(&v.get())) return *s;
    if (const auto* d = std::get_if<Duration>(&v.get())) return std::to_string(d->count()) + "ns";
    if (const auto* b = std::get_if<bool>(&v.get())) return *b ? "true" : "false";
    if (const auto* n = std::get_if<std::uint64_t>(&v.get())) return std::to_string(*n);
    if (const auto* l = std::get_if<Strings>(&v.get())) {
      std::string out;
      for (const std::string& e : *l) out += (out.empty() ? "" : ",") + e;
      return "[" + out + "]";
    }
    return "?";
  };
  struct Case {
    Env env;
    std::string_view file;  // written as token-issuer.hcl when not empty
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {{{"BVX_API_HOST", "https://user:secret@api.example.com:8443/base"}},
       "",
       {{"config_file", "none"},
        {"bvx_api_host", "https://xxxxx@api.example.com:8443/base"},
        {"features", "[api]"},
        {"tls", "true"},
        {"tls_reload_interval", "off"}}},
      {{{"QDX_CERT_ALLOW_RELOADING", "true"},
        {"TOKEN_ISSUER_CONJUR_API_ENABLED", "1"},
        {"TOKEN_ISSUER_DERP_ENABLED", "true"},
        {"TOKEN_ISSUER_API_ENABLED", "false"}},
       "",
       {{"features", "[conjur,derp]"}, {"tls_reload_interval", "3600000000000ns"}}},
      {{{"QDX_CERT_ALLOW_RELOADING", "true"}, {"QDX_TLS_CERT_RELOAD_INTERVAL", "1ms"}},
       "",
       {{"tls_reload_interval", "1000000000ns"}}},
      {{{"QDX_CERT_ALLOW_RELOADING", "true"}, {"QDX_USE_TLS", "false"}},
       "",
       {{"tls", "false"}, {"tls_reload_interval", "off"}}},
      {{},
       "tls {\n  allow_reloading = true\n  cert_reload_interval = \"10m\"\n}\n"
       "protocol_diagnostics { enabled = true }\n",
       {{"config_file", "FILE"},
        {"features", "[api,protocol_diagnostics]"},
        {"tls_reload_interval", "600000000000ns"}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.file.empty()) std::ofstream(dir.path() / kHcl) << c.file;
    SCOPED_TRACE(::testing::PrintToString(c.env) + " file: " + std::string(c.file));
    auto s = LoadConfigWith(Flags({}), c.env, dir.path().string());
    ASSERT_TRUE(s) << s.error().Message();
    Notice line = StartupSummary(*s);
    EXPECT_EQ(line.message, "starting token issuer");
    std::map<std::string, std::string> got;
    std::vector<std::string> keys;
    for (const logging::Attr& a : line.attrs) {
      got[a.key] = text(a.value);
      keys.push_back(a.key);
    }
    EXPECT_EQ(keys, (Strings{"version", "config_file", "bvx_api_host", "features", "tls",
                             "tls_reload_interval", "max_connections", "max_handshakes"}));
    EXPECT_FALSE(got["version"].empty());
    EXPECT_EQ(got["max_connections"], std::to_string(servertools::MainConnectionCap()));
    EXPECT_EQ(got["max_handshakes"], std::to_string(servertools::MainHandshakeCap()));
    for (auto [key, want] : c.want) {
      if (want == "FILE") want = (dir.path() / kHcl).string();
      EXPECT_EQ(got[key], want) << key;
    }
  }
}

}  // namespace
}  // namespace brenvix::cmd

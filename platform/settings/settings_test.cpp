/*
 * Checks the configuration store through its public calls: the defaults of the key table, the
 * order of the file search, and what a load reports of names that are unknown or written more than
 * once. Where a file is decoded, the decoder is a lambda that returns a fixed result and the
 * file's text is only a placeholder, yet a file must be on disk because the search has to find one
 * first. The environment and the flags stay empty in these loads, so that the file and the
 * defaults alone decide what is read.
 */
#include "platform/settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/settings/keys.h"

namespace brenvix::settings {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A new, empty directory that lasts as long as the object and is removed with all it holds.
// Declare it before the load that searches it, so that it is still there when the file is read.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place with a unique suffix, so the template has to be a
    // writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "settings_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const {
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the text
    // is on disk before the next call looks for it. Writing a name again replaces its text.
    std::ofstream(path_ / name) << text;
  }

 private:
  fs::path path_;
};

TEST(SettingsTest, DefaultsOfTheKeyTable) {
  Settings s = Settings::ForTest({});
  EXPECT_EQ(s.GetInt("server.port"), 20000);
  EXPECT_EQ(s.GetDuration("server.timeout"), 60s);
  EXPECT_EQ(s.GetDuration("cache.update_response_timeout"), 200ms);
  EXPECT_TRUE(s.GetBool("tls.enabled"));
  EXPECT_EQ(s.GetFloat64("datadog.sample_rate"), 1.0);
  EXPECT_EQ(s.GetString("datadog.metrics_namespace"), "ti.");
  EXPECT_EQ(s.GetString(kServerTokenAudience), kDefaultTokenAudience);
  EXPECT_EQ(s.GetString("bvx_api_host"), "");
  // A key without a default reads as empty and also counts as unset; reading alone would not tell
  // it from a key set to the empty text.
  EXPECT_FALSE(s.IsSet("bvx_api_host"));
  // A default is enough to count as set, and the key is matched without regard to letter case.
  EXPECT_TRUE(s.IsSet("SERVER.Port"));
  EXPECT_EQ(s.GetUint16("tls.min_version"), 0);
  EXPECT_TRUE(s.GetStringSlice("derp.mesh_with").empty());
  EXPECT_EQ(s.GetString("no.such.key"), "");
}

TEST(SettingsTest, ForTestValuesOverrideDefaults) {
  // The values are text and are converted when read: 0x1F90 is 4096 + 3840 + 144 = 8080. The keys
  // of the overrides are matched without regard to case too.
  Settings s = Settings::ForTest({{"server.port", "0x1F90"}, {"TLS.Enabled", "false"}});
  EXPECT_EQ(s.GetInt("server.port"), 8080);
  EXPECT_FALSE(s.GetBool("tls.enabled"));
  Settings copy = s;
  EXPECT_EQ(copy.GetInt("server.port"), 8080);
}

TEST(SettingsTest, EveryKeyHasAnEnvironmentNameExceptTheProductHost) {
  // Walks the whole table, so a key added without an environment name fails here and is printed by
  // name.
  for (const KeyEntry& k : KeyTable()) {
    if (k.key == "bvx_api_host") {
      EXPECT_TRUE(k.env_names.empty());
    } else {
      EXPECT_FALSE(k.env_names.empty()) << k.key;
    }
    // Compares addresses: the lookup must return the table's own entry, not a copy. A key listed
    // twice would fail for one of its two entries.
    EXPECT_EQ(FindKey(k.key), &k);
  }
}

// The files are added from the lowest precedence to the highest and none is removed, so each step
// shows that the new name wins over those already there: the bare name, then hcl, yml and toml.
TEST(SettingsTest, FileSearchOrder) {
  TempDir dir;
  EXPECT_EQ(FindConfigFile(dir.path().string(), "token-issuer"), "");
  dir.Write("token-issuer", "plain");
  EXPECT_EQ(FindConfigFile(dir.path().string(), "token-issuer"),
            (dir.path() / "token-issuer").string());
  dir.Write("token-issuer.hcl", "hcl");
  EXPECT_EQ(FindConfigFile(dir.path().string(), "token-issuer"),
            (dir.path() / "token-issuer.hcl").string());
  dir.Write("token-issuer.yml", "yml");
  EXPECT_EQ(FindConfigFile(dir.path().string(), "token-issuer"),
            (dir.path() / "token-issuer.yml").string());
  // A directory with a candidate's name is passed over.
  fs::create_directory(dir.path() / "token-issuer.json");
  EXPECT_EQ(FindConfigFile(dir.path().string(), "token-issuer"),
            (dir.path() / "token-issuer.yml").string());
  dir.Write("token-issuer.toml", "toml");
  EXPECT_EQ(FindConfigFile(dir.path().string(), "token-issuer"),
            (dir.path() / "token-issuer.toml").string());
}

TEST(SettingsTest, LoadReadsExactlyOneFileWithTheGivenDecoder) {
  TempDir dir;
  dir.Write("token-issuer.json", "from-json");
  dir.Write("token-issuer.hcl", "from-hcl");
  std::vector<std::string> seen;
  LoadOptions o;
  o.config_dir = dir.path().string();
  o.decode = [&](std::string_view bytes) -> Result<DecodedFile> {
    // Records each call, so that the one expected element proves both that json is chosen over hcl
    // and that the second file is never decoded.
    seen.emplace_back(bytes);
    return DecodedFile{Map{{"Server", Value(Map{{"Port", Value(std::int64_t{9000})}})}}, {}};
  };
  auto s = LoadConfig(o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(seen, std::vector<std::string>{"from-json"});
  EXPECT_EQ(s->ConfigFileUsed(), (dir.path() / "token-issuer.json").string());
  EXPECT_EQ(s->GetInt("server.port"), 9000);
}

TEST(SettingsTest, NoFileIsNoError) {
  TempDir dir;
  LoadOptions o;
  // The directory itself is absent and no decoder is set: neither is needed when nothing is found,
  // and the defaults still apply.
  o.config_dir = (dir.path() / "missing").string();
  auto s = LoadConfig(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ConfigFileUsed(), "");
  EXPECT_EQ(s->GetInt("server.port"), 20000);
}

TEST(SettingsTest, UndecodableFileFailsTheLoad) {
  TempDir dir;
  dir.Write("token-issuer", "x");
  LoadOptions o;
  o.config_dir = dir.path().string();
  o.decode = [](std::string_view) -> Result<DecodedFile> { return Failf("At 1:1: bad"); };
  auto s = LoadConfig(o);
  ASSERT_FALSE(s);
  // The message is built from the outside in: the fixed prefix, the path of the file, then the
  // decoder's own text unchanged.
  EXPECT_EQ(s.error().Message(), "could not read config file: While parsing config: " +
                                     (dir.path() / "token-issuer").string() + ": At 1:1: bad");
}

// A name nothing reads (a typo among them) is named, as its dotted key in
// the file; keys and sections are matched without regard to case, a dotted
// attribute counts as the key it spells, and a section given a plain value
// is left to FileSectionsNotBlocks.
TEST(SettingsTest, UnknownFileKeysAreNamed) {
  struct Case {
    Map file;
    std::vector<std::string> unknown;
  };
  const Value one(std::int64_t{1});
  // An unknown block is named once by its own name, without the keys inside it ("unknown_block",
  // not "unknown_block.port"), while a wrong name inside a known section is named by its full
  // dotted path. In the row with "colour", "tls" holds a number and "server" a list, so only
  // "colour" is left to report.
  const Case cases[] = {
      {Map{{"server", Value(Map{{"prot", one}})}}, {"server.prot"}},
      {Map{{"Server", Value(Map{{"Port", one}, {"Helth_Port", one}})}}, {"server.helth_port"}},
      {Map{{"server.port", one}, {"server.prot", one}, {"bvx_api_host", Value("h")}},
       {"server.prot"}},
      {Map{{"cache", Value(Map{{"api_key_hash", Value(Map{{"max_item", one}})},
                               {"api_key_hash.max_items", one}})}},
       {"cache.api_key_hash.max_item"}},
      {Map{{"cache.api_key_hash", Value(Map{{"max_items", one}})}}, {}},
      {Map{{"tls", Value(Map{{"cert", Value(Map{{"path", Value("x")}})}})}}, {}},
      {Map{{"colour", Value("red")}, {"tls", one}, {"server", Value(List{one, one})}}, {"colour"}},
      {Map{{"mimic", Value(Map{{"conjur", Value("m.hcl")}, {"conjour", Value("m.hcl")}})},
           {"unknown_block", Value(Map{{"port", one}})}},
       {"mimic.conjour", "unknown_block"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("token-issuer", "x");
    LoadOptions o;
    o.config_dir = dir.path().string();
    o.decode = [&](std::string_view) -> Result<DecodedFile> { return DecodedFile{c.file, {}}; };
    auto s = LoadConfig(o);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->UnknownFileKeys(), c.unknown);
  }
  // Values given to ForTest are not a file layer, so an unknown key among them is not reported.
  EXPECT_TRUE(Settings::ForTest({{"no.such.key", "1"}}).UnknownFileKeys().empty());
}

// A name in two letter cases is that name written twice: no spelling
// silently wins, blocks read as repeated blocks (their keys unset, defaults
// off), and the spellings are named.
TEST(SettingsTest, ANameWrittenInTwoCasesIsWrittenTwice) {
  const Value one(std::int64_t{1}), two(std::int64_t{2});
  TempDir dir;
  dir.Write("token-issuer", "x");
  LoadOptions o;
  o.config_dir = dir.path().string();
  o.decode = [&](std::string_view) -> Result<DecodedFile> {
    // The map orders its names by byte, capitals first, so "Server" with port 2 comes before
    // "server" with port 1; the list expected below keeps that order.
    return DecodedFile{Map{{"Server", Value(Map{{"port", two}})},
                           {"server", Value(Map{{"port", one}})},
                           {"cache", Value(Map{{"TTL", Value("1s")}, {"ttl", Value("2s")}})},
                           {"tls", Value(Map{{"Enabled", Value(false)}})}},
                       {}};
  };
  auto s = LoadConfig(o);
  ASSERT_TRUE(s) << s.error().Message();
  // Neither 2 nor 1 is taken, and the default of 20000 does not step in either.
  EXPECT_EQ(s->GetInt("server.port"), 0);
  // Neither block writes the timeout, but its default of 60s is off as well, because the section
  // as a whole does not read as a block.
  EXPECT_EQ(s->GetDuration("server.timeout"), Duration(0));
  // "cache" is not listed: it is a single block, and only the name inside it is written in two
  // cases.
  ASSERT_EQ(s->FileSectionsNotBlocks().size(), 1u);
  EXPECT_EQ(s->FileSectionsNotBlocks()[0].first, "server");
  EXPECT_EQ(s->FileSectionsNotBlocks()[0].second,
            Value(List{Value(Map{{"port", two}}), Value(Map{{"port", one}})}));
  // "Enabled" under "tls" has one spelling and is therefore absent, capital or not.
  ASSERT_EQ(s->FileRespellings().size(), 2u);
  EXPECT_EQ(s->FileRespellings()[0].key, "cache.ttl");
  EXPECT_EQ(s->FileRespellings()[0].spellings, (std::vector<std::string>{"TTL", "ttl"}));
  EXPECT_EQ(s->FileRespellings()[1].key, "server");
  EXPECT_EQ(s->FileRespellings()[1].spellings, (std::vector<std::string>{"Server", "server"}));
  // A single spelling in any case is read as before.
  EXPECT_FALSE(s->GetBool("tls.enabled"));
}

// A key the file writes more than once, in whatever spelling and split
// into dotted names and blocks, is named with each writing as written; a
// name written twice in one block (the decoder's report) with its places.
// What the lookup never reaches, and names nothing reads, are not named.
TEST(SettingsTest, KeysWrittenMoreThanOnceAreNamedWithTheirWritings) {
  const Value one(std::int64_t{1}), two(std::int64_t{2});
  struct Case {
    const char* name;
    DecodedFile file;
    // The expected writings by key; empty when nothing is to be reported. The order within a list
    // matters, and it is byte order: "server { port }" comes before "server.port" because a space
    // sorts before a dot.
    std::map<std::string, std::vector<std::string>> twice;
  };
  // Three writings of one dotted name arrive as two repeats that share their first place: 1:1 with
  // 2:1, and 1:1 with 4:1. They must merge into three places, with 1:1 named once, next to the
  // writing in the block.
  const Case cases[] = {
      {"dotted beside a block",
       {Map{{"server.port", one}, {"server", Value(Map{{"port", two}})}}, {}},
       {{"server.port", {"server { port }", "server.port"}}}},
      {"in other letter cases",
       {Map{{"SERVER.PORT", one}, {"Server", Value(Map{{"Port", two}})}}, {}},
       {{"server.port", {"SERVER.PORT", "Server { Port }"}}}},
      {"every split of a nested key",
       {Map{{"cache", Value(Map{{"api_key_hash.max_items", one},
                                {"api_key_hash", Value(Map{{"max_items", two}})}})},
            {"cache.api_key_hash", Value(Map{{"max_items", one}})}},
        {}},
       {{"cache.api_key_hash.max_items",
         {"cache { api_key_hash { max_items } }", "cache { api_key_hash.max_items }",
          "cache.api_key_hash { max_items }"}}}},
      {"a name twice in one block",
       {Map{{"server", Value(Map{{"port", two}})}}, {{{"server", "port"}, {2, 3}, {3, 3}}}},
       {{"server.port", {"server { port } at 2:3", "server { port } at 3:3"}}}},
      {"a dotted name three times beside a block",
       {Map{{"server.port", two}, {"server", Value(Map{{"port", one}})}},
        {{{"server.port"}, {1, 1}, {2, 1}}, {{"server.port"}, {1, 1}, {4, 1}}}},
       {{"server.port",
         {"server { port }", "server.port at 1:1", "server.port at 2:1", "server.port at 4:1"}}}},
      {"a list value twice",  // appended by the grammar: no report, one writing
       {Map{{"derp", Value(Map{{"mesh_with", Value(List{Value("a"), Value("b")})}})}}, {}},
       {}},
      {"inside a repeated block",
       {Map{{"server", Value(List{Value(Map{{"port", two}}), Value(Map{})})}},
        {{{"server", "port"}, {2, 3}, {3, 3}}}},
       {}},
      {"names nothing reads",
       {Map{{"colour", two}, {"server", Value(Map{{"prot", one}})}, {"server.prot", one}},
        {{{"colour"}, {1, 1}, {2, 1}}}},
       {}},
      {"each key once",
       {Map{{"server", Value(Map{{"port", one}})}, {"server.timeout", Value("1s")}}, {}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("token-issuer", "x");
    LoadOptions o;
    o.config_dir = dir.path().string();
    o.decode = [&](std::string_view) -> Result<DecodedFile> { return c.file; };
    auto s = LoadConfig(o);
    ASSERT_TRUE(s) << s.error().Message();
    std::map<std::string, std::vector<std::string>> got;
    for (const Settings::Rewritten& r : s->FileKeysWrittenTwice()) got[r.key] = r.writings;
    // Whole maps are compared, so a key reported without cause fails just as a missing one does.
    EXPECT_EQ(got, c.twice);
  }
}

TEST(SettingsTest, EnvironmentIsASnapshot) {
  ::setenv("SETTINGS_TEST_VAR", "one", 1);
  // Read while the variable is set and checked after it is unset: the map has to own copies of the
  // texts, not refer to the live environment.
  auto env = ProcessEnvironment();
  ::unsetenv("SETTINGS_TEST_VAR");
  EXPECT_EQ(env["SETTINGS_TEST_VAR"], "one");
}

}  // namespace
}  // namespace brenvix::settings

// The loaded process configuration: a read-only store of values by dotted
// key, layered from the command line, the environment, one configuration
// file and the defaults of the key table (keys.h).
//
// Reads never fail: a value that does not convert to the type asked for
// reads as zero, false, the empty text or the empty list (start-up refuses
// such values first: check.h). A variable named after a section rather
// than a key ("TLS", "SERVER") sets nothing and hides nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/settings/value.h"

namespace brenvix::settings {

class Settings {  // read-only after load; cheap to copy or share
 public:
  // An empty store: every key reads as the zero value of its type.
  Settings();

  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;
  std::uint16_t GetUint16(std::string_view key) const;
  double GetFloat64(std::string_view key) const;
  Duration GetDuration(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  // True when a flag given on the command line, the environment, the file
  // or a default holds a value for the key (a flag's own default does not
  // count).
  bool IsSet(std::string_view key) const;
  // The raw value of the first layer that holds one, before conversion.
  Value Get(std::string_view key) const;

  // The path of the configuration file that was read, or "" when none was.
  const std::string& ConfigFileUsed() const;

  // A name the file writes in more than one letter case at one level
  // ("Server" and "server"). Keys are matched without regard to case, so it
  // is one name written more than once and no spelling is taken over the
  // others: its blocks read as repeated blocks (FileSectionsNotBlocks).
  struct Respelling {
    std::string key;                     // dotted and lower-cased: "server"
    std::vector<std::string> spellings;  // as written, sorted: "Server", "server"
  };
  const std::vector<Respelling>& FileRespellings() const;

  // A key of the table that the file writes more than once, in one
  // spelling or several: a name twice in one block, a dotted name beside
  // the same key in blocks (`server.port` beside `server { port }`), which
  // the lookup takes over the blocks. One writing would be read and the
  // others dropped unseen.
  struct Rewritten {
    std::string key;  // dotted and lower-cased: "server.port"
    // Each writing, in the file's spelling: "server.port", "server { port }";
    // a name written twice in one block also says where, as line:column
    // ("server { port } at 2:3").
    std::vector<std::string> writings;
  };
  const std::vector<Rewritten>& FileKeysWrittenTwice() const;

  // A key that the environment gives under its name in capitals and under
  // one of its own names (SERVER.PORT and TOKEN_ISSUER_PORT), the two
  // reading as different values: the name in capitals would win unseen.
  // Equal readings ("8080" and "8080.0") are no conflict, and neither are
  // two of the key's own names, whose order is the documented precedence.
  struct EnvironmentPair {
    std::string key;
    std::string in_capitals;  // "SERVER.PORT"
    std::string own_name;     // the first of the key's own names that is set
  };
  std::vector<EnvironmentPair> EnvironmentKeysGivenTwice() const;

  // The environment's variables that are named after a section in capitals
  // ("TLS", "CACHE.API_KEY_HASH") and set to a non-empty text, in table
  // order: they are ignored.
  std::vector<std::string> SectionNamedVariables() const;
  // The sections to which the file gives something other than one block (a
  // text, a number, a list, a block written twice), with what it gives
  // them. The keys of such a section read as unset unless a flag or the
  // environment sets them.
  std::vector<std::pair<std::string, Value>> FileSectionsNotBlocks() const;
  // The file's names that are neither a key of the table nor a section
  // holding keys ("server.prot", "tls.cert.path"), dotted, lower-cased and
  // sorted: nothing reads them. A section given something other than a
  // block is FileSectionsNotBlocks' and not named here.
  std::vector<std::string> UnknownFileKeys() const;

  // For tests: the defaults of the key table, overridden by `values` (given
  // as text, by dotted key); no file, no environment, no flags.
  static Settings ForTest(std::map<std::string, std::string> values);

  struct Layers;
  explicit Settings(std::shared_ptr<const Layers> layers);

 private:
  Value Lookup(std::string_view key, bool with_flag_defaults) const;
  std::shared_ptr<const Layers> layers_;
};

// A name that a file writes twice in one block, where the file's grammar
// keeps the later value and drops the earlier one.
struct FileRepeat {
  std::vector<std::string> path;  // the names as written, from the top: {"server", "port"}
  std::pair<int, int> first;      // line and column of the name whose value was dropped
  std::pair<int, int> second;     // line and column of the name that replaced it
};

// What a decoder makes of a file: its values, with names as written (the
// store lower-cases them), and the values its grammar dropped for a later
// one of the same name.
struct DecodedFile {
  Map values;
  std::vector<FileRepeat> replaced;
};

// Turns the bytes of a configuration file into its values.
using FileDecoder = std::function<Result<DecodedFile>(std::string_view bytes)>;

// The process environment as name -> value, read once.
std::map<std::string, std::string> ProcessEnvironment();

struct LoadOptions {
  // The environment to read; tests pass their own.
  std::map<std::string, std::string> environment;
  // Where the configuration file is searched, and its base name.
  std::string config_dir = "/etc/brenvix";
  std::string config_name = "token-issuer";
  // Decodes the file found (whatever its extension). Required when a file
  // can be found; without one the file layer stays empty.
  FileDecoder decode;
  // Values of the flags given on the command line, by bound key.
  std::map<std::string, std::string> flags;
  // Defaults of the bound flags, used only when no other layer holds a value.
  std::map<std::string, std::string> flag_defaults;
};

// Builds the store: the defaults of the key table, then the file found in
// `config_dir`, then the environment (the key in capitals first, then the
// key's own environment names), then the given flags. No file found is no
// error; a file that cannot be read or decoded fails with
// "could not read config file: " and the cause.
Result<Settings> LoadConfig(LoadOptions options);

// The file search: "<dir>/<name>.<ext>" for the known extensions in order,
// then "<dir>/<name>"; the first that exists and is not a directory, or "".
std::string FindConfigFile(const std::string& dir, const std::string& name);

}  // namespace brenvix::settings

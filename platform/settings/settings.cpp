#include "platform/settings/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/settings/convert.h"
#include "platform/settings/keys.h"

extern char** environ;

namespace brenvix::settings {

struct Settings::Layers {
  // By lower-cased dotted key.
  std::map<std::string, std::string> overrides;
  std::map<std::string, std::string> flags;
  std::map<std::string, std::string> flag_defaults;
  std::map<std::string, std::string> defaults;
  std::map<std::string, std::vector<std::string>> env_names;
  std::map<std::string, std::string> environment;
  // The decoded file, keys lower-cased at every level.
  Map file;
  std::string config_file;
  // Names the file writes in more than one letter case at one level.
  std::vector<Settings::Respelling> respelled;
  // Keys the file writes more than once.
  std::vector<Settings::Rewritten> rewritten;
};

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> SplitPath(const std::string& key) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    out.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// The longest leading part of the path that names an entry wins, so a
// dotted name beats the same key spelled as nested blocks.
const Value* SearchWithPrefixes(const Map& m, const std::vector<std::string>& path,
                                std::size_t from) {
  for (std::size_t i = path.size(); i > from; --i) {
    std::string prefix;
    for (std::size_t j = from; j < i; ++j) {
      if (j > from) prefix += '.';
      prefix += path[j];
    }
    auto it = m.find(prefix);
    if (it == m.end()) continue;
    if (i == path.size()) return &it->second;
    if (const Map* inner = it->second.AsMap()) {
      if (const Value* v = SearchWithPrefixes(*inner, path, i)) return v;
    }
  }
  return nullptr;
}

// True when a leading part of the path holds something other than a
// single block (a plain value, a list, a repeated block).
bool ShadowedInFile(const Map& m, const std::vector<std::string>& path) {
  const Map* cur = &m;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto it = cur->find(path[i]);
    if (it == cur->end()) return false;
    cur = it->second.AsMap();
    if (cur == nullptr) return true;
  }
  return false;
}

void LowerKeys(Map* m, const std::string& prefix, std::vector<Settings::Respelling>* respelled);

void LowerKeys(Value* v, const std::string& prefix, std::vector<Settings::Respelling>* respelled) {
  if (Map* m = v->AsMap()) {
    LowerKeys(m, prefix, respelled);
  } else if (List* l = v->AsList()) {
    // Inside a repeated block nothing is read, so nothing is named there.
    for (Value& e : *l) LowerKeys(&e, prefix, nullptr);
  }
}

// Keys are matched without regard to case, so a name written in several
// cases at one level ("Server" beside "server") is one name written several
// times, and no spelling may silently replace another: its blocks become
// repeated blocks (refused as two blocks of one spelling are), any other
// value an entry of the same list. `respelled`, when not null, learns of
// each such name.
void LowerKeys(Map* m, const std::string& prefix, std::vector<Settings::Respelling>* respelled) {
  std::map<std::string, std::vector<std::pair<std::string, Value>>> by_name;
  for (auto& [k, v] : *m) by_name[Lower(k)].emplace_back(k, std::move(v));
  Map out;
  for (auto& [name, entries] : by_name) {
    const std::string dotted = prefix.empty() ? name : prefix + "." + name;
    if (entries.size() == 1) {
      LowerKeys(&entries[0].second, dotted, respelled);
      out.emplace(name, std::move(entries[0].second));
      continue;
    }
    List merged;
    Settings::Respelling r{dotted, {}};
    for (auto& [spelling, v] : entries) {
      LowerKeys(&v, dotted, nullptr);
      r.spellings.push_back(spelling);
      const List* l = v.AsList();
      const bool blocks =
          l != nullptr && !l->empty() &&
          std::all_of(l->begin(), l->end(), [](const Value& e) { return e.AsMap(); });
      if (blocks) {
        for (Value& e : *v.AsList()) merged.push_back(std::move(e));
      } else {
        merged.push_back(std::move(v));
      }
    }
    if (respelled != nullptr) respelled->push_back(std::move(r));
    out.emplace(name, Value(std::move(merged)));
  }
  *m = std::move(out);
}

// A variable counts only when it is set to a non-empty text.
const std::string* Variable(const std::map<std::string, std::string>& environment,
                            const std::string& name) {
  auto it = environment.find(name);
  return it != environment.end() && !it->second.empty() ? &it->second : nullptr;
}

// The dotted, lower-cased key that a path of names as written gives.
std::string Dotted(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& name : path) {
    if (!out.empty()) out += '.';
    out += Lower(name);
  }
  return out;
}

// A path of names as the file writes it: {"cache", "api_key_hash.max_items"}
// is "cache { api_key_hash.max_items }".
std::string Writing(const std::vector<std::string>& path) {
  std::string out = path.back();
  for (std::size_t i = path.size() - 1; i-- > 0;) out = path[i] + " { " + out + " }";
  return out;
}

// By key, then by writing: the places of a name written twice there (none
// when written once).
using Writings = std::map<std::string, std::map<std::string, std::vector<std::pair<int, int>>>>;

// Every place where the file, as read before its names are lower-cased,
// gives a key of the table a value: the lookup reaches a key through any
// split of it into dotted names and single blocks.
void CollectWritings(const Map& m, std::vector<std::string>* path, Writings* out) {
  for (const auto& [name, value] : m) {
    path->push_back(name);
    if (std::string key = Dotted(*path); FindKey(key) != nullptr) {
      (*out)[std::move(key)][Writing(*path)];
    } else if (const Map* inner = value.AsMap()) {
      CollectWritings(*inner, path, out);
    }
    path->pop_back();
  }
}

std::vector<Settings::Rewritten> KeysWrittenTwice(const Map& file,
                                                  const std::vector<FileRepeat>& replaced) {
  Writings writings;
  std::vector<std::string> path;
  CollectWritings(file, &path, &writings);
  // A name replaced where the lookup does not reach (inside a repeated
  // block or a list) has no writing of its own.
  for (const FileRepeat& r : replaced) {
    auto key = writings.find(Dotted(r.path));
    if (key == writings.end()) continue;
    auto places = key->second.find(Writing(r.path));
    if (places == key->second.end()) continue;
    places->second.push_back(r.first);
    places->second.push_back(r.second);
  }
  std::vector<Settings::Rewritten> out;
  for (auto& [key, ways] : writings) {
    Settings::Rewritten r{key, {}};
    for (auto& [writing, places] : ways) {
      if (places.empty()) {
        r.writings.push_back(writing);
        continue;
      }
      std::sort(places.begin(), places.end());
      places.erase(std::unique(places.begin(), places.end()), places.end());
      for (auto [line, column] : places) {
        r.writings.push_back(writing + " at " + std::to_string(line) + ":" +
                             std::to_string(column));
      }
    }
    if (r.writings.size() > 1) out.push_back(std::move(r));
  }
  return out;
}

// Whether two texts of the environment read as the same value of the type.
bool ReadAlike(KeyType type, const std::string& a, const std::string& b) {
  if (a == b) return true;
  const Value va(a), vb(b);
  auto same = [](const auto& x, const auto& y) { return x && y && *x == *y; };
  switch (type) {
    case KeyType::kBool:
      return same(ReadBool(va), ReadBool(vb));
    case KeyType::kInt:
    case KeyType::kUint16:
      return same(ReadInt(va), ReadInt(vb));
    case KeyType::kFloat64:
      return same(ReadFloat64(va), ReadFloat64(vb));
    case KeyType::kDuration:
      return same(ReadDuration(va), ReadDuration(vb));
    case KeyType::kStringSlice:
      return ToStringSlice(va) == ToStringSlice(vb);
    case KeyType::kString:
      return false;
  }
  return false;
}

std::shared_ptr<Settings::Layers> BaseLayers() {
  auto layers = std::make_shared<Settings::Layers>();
  for (const KeyEntry& k : KeyTable()) {
    const std::string key = Lower(k.key);
    if (k.default_value) layers->defaults[key] = std::string(*k.default_value);
    auto& names = layers->env_names[key];
    for (std::string_view n : k.env_names) names.emplace_back(n);
  }
  return layers;
}

constexpr std::string_view kExtensions[] = {"json",       "toml",   "yaml", "yml",
                                            "properties", "props",  "prop", "hcl",
                                            "tfvars",     "dotenv", "env",  "ini"};

}  // namespace

Settings::Settings() : layers_(std::make_shared<const Layers>()) {}
Settings::Settings(std::shared_ptr<const Layers> layers) : layers_(std::move(layers)) {}

Value Settings::Get(std::string_view key) const { return Lookup(key, true); }

Value Settings::Lookup(std::string_view key, bool with_flag_defaults) const {
  const Layers& l = *layers_;
  const std::string lk = Lower(key);
  const std::vector<std::string> path = SplitPath(lk);
  auto env = [&](const std::string& name) { return Variable(l.environment, name); };

  if (auto it = l.overrides.find(lk); it != l.overrides.end()) return Value(it->second);
  if (auto it = l.flags.find(lk); it != l.flags.end()) return Value(it->second);

  // The environment: the whole key in capitals, then the key's own names.
  // A variable named after a section is no value of its keys and hides
  // none of them.
  if (const std::string* v = env(Upper(key))) return Value(*v);
  if (auto it = l.env_names.find(lk); it != l.env_names.end()) {
    for (const std::string& name : it->second) {
      if (const std::string* v = env(name)) return Value(*v);
    }
  }

  if (const Value* v = SearchWithPrefixes(l.file, path, 0)) return *v;
  if (ShadowedInFile(l.file, path)) return Value();

  if (auto it = l.defaults.find(lk); it != l.defaults.end()) return Value(it->second);
  if (with_flag_defaults) {
    if (auto it = l.flag_defaults.find(lk); it != l.flag_defaults.end()) return Value(it->second);
  }
  return Value();
}

bool Settings::IsSet(std::string_view key) const { return !Lookup(key, false).IsNull(); }

std::string Settings::GetString(std::string_view key) const { return ToString(Get(key)); }
bool Settings::GetBool(std::string_view key) const { return ToBool(Get(key)); }
std::int64_t Settings::GetInt(std::string_view key) const { return ToInt(Get(key)); }
std::uint16_t Settings::GetUint16(std::string_view key) const { return ToUint16(Get(key)); }
double Settings::GetFloat64(std::string_view key) const { return ToFloat64(Get(key)); }
Duration Settings::GetDuration(std::string_view key) const { return ToDuration(Get(key)); }
std::vector<std::string> Settings::GetStringSlice(std::string_view key) const {
  return ToStringSlice(Get(key));
}

const std::string& Settings::ConfigFileUsed() const { return layers_->config_file; }

const std::vector<Settings::Respelling>& Settings::FileRespellings() const {
  return layers_->respelled;
}

const std::vector<Settings::Rewritten>& Settings::FileKeysWrittenTwice() const {
  return layers_->rewritten;
}

std::vector<Settings::EnvironmentPair> Settings::EnvironmentKeysGivenTwice() const {
  auto env = [&](const std::string& name) { return Variable(layers_->environment, name); };
  std::vector<EnvironmentPair> out;
  for (const KeyEntry& k : KeyTable()) {
    std::string in_capitals = Upper(k.key);
    const std::string* first = env(in_capitals);
    if (first == nullptr) continue;
    for (std::string_view n : k.env_names) {
      const std::string name(n);
      const std::string* own = env(name);
      if (own == nullptr) continue;
      if (!ReadAlike(k.type, *first, *own)) {
        out.push_back({std::string(k.key), std::move(in_capitals), name});
      }
      break;
    }
  }
  return out;
}

std::vector<std::string> Settings::SectionNamedVariables() const {
  std::vector<std::string> out;
  for (const std::string& section : Sections()) {
    std::string name = Upper(section);
    auto it = layers_->environment.find(name);
    if (it != layers_->environment.end() && !it->second.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::pair<std::string, Value>> Settings::FileSectionsNotBlocks() const {
  std::vector<std::pair<std::string, Value>> out;
  for (const std::string& section : Sections()) {
    const std::vector<std::string> path = SplitPath(section);
    const Map* cur = &layers_->file;
    for (std::size_t i = 0; i < path.size() && cur != nullptr; ++i) {
      auto it = cur->find(path[i]);
      if (it == cur->end()) break;
      cur = it->second.AsMap();
      // A plain value standing where a higher section should be is reported
      // under that section's own name.
      if (cur == nullptr && i + 1 == path.size()) out.emplace_back(section, it->second);
    }
  }
  return out;
}

namespace {

bool IsSection(std::string_view name) {
  for (const std::string& section : Sections()) {
    if (section == name) return true;
  }
  return false;
}

void CollectUnknown(const Map& m, const std::string& prefix, std::vector<std::string>* out) {
  for (const auto& [name, value] : m) {
    const std::string key = prefix.empty() ? name : prefix + "." + name;
    if (FindKey(key) != nullptr) continue;
    if (IsSection(key)) {
      if (const Map* inner = value.AsMap()) CollectUnknown(*inner, key, out);
      continue;
    }
    out->push_back(key);
  }
}

}  // namespace

std::vector<std::string> Settings::UnknownFileKeys() const {
  std::vector<std::string> out;
  CollectUnknown(layers_->file, "", &out);
  std::sort(out.begin(), out.end());
  return out;
}

Settings Settings::ForTest(std::map<std::string, std::string> values) {
  auto layers = BaseLayers();
  for (auto& [k, v] : values) layers->overrides[Lower(k)] = std::move(v);
  return Settings(std::move(layers));
}

std::map<std::string, std::string> ProcessEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string FindConfigFile(const std::string& dir, const std::string& name) {
  auto usable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  const std::string base = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
  for (std::string_view ext : kExtensions) {
    std::string path = base + "." + std::string(ext);
    if (usable(path)) return path;
  }
  if (usable(base)) return base;
  return "";
}

Result<Settings> LoadConfig(LoadOptions options) {
  auto layers = BaseLayers();
  for (auto& [k, v] : options.flags) layers->flags[Lower(k)] = std::move(v);
  for (auto& [k, v] : options.flag_defaults) layers->flag_defaults[Lower(k)] = std::move(v);
  layers->environment = std::move(options.environment);

  const std::string path = FindConfigFile(options.config_dir, options.config_name);
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      const int err = errno;
      return Fail(Error::Wrap("could not read config file",
                              Error::New("open {}: {}", path, std::strerror(err))));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      return Fail(
          Error::Wrap("could not read config file", Error::New("read {}: I/O error", path)));
    }
    if (options.decode) {
      auto decoded = options.decode(text.str());
      if (!decoded) {
        return Fail(Error::Wrap(
            "could not read config file",
            Error::Wrap("While parsing config", Error::Wrapf(decoded.error(), "{}", path))));
      }
      layers->file = std::move(decoded->values);
      // Before the names are lower-cased: the writings keep their spelling.
      layers->rewritten = KeysWrittenTwice(layers->file, decoded->replaced);
      LowerKeys(&layers->file, "", &layers->respelled);
    }
    layers->config_file = path;
  }
  return Settings(std::move(layers));
}

}  // namespace brenvix::settings

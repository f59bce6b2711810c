// Compiling a validated mapping file into a Mapper, and the rewriting of a
// capture by a compiled mapping.
#include "token-issuer/conjurmapper/mapper.h"

#include <algorithm>

#include "logattr/logattr.h"
#include "platform/core/text.h"
#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::conjurmapper {
namespace {

// Builds one compiled entry per block: the rule's own regexp first, then its mappings. The first
// failure drops everything built so far, and its error is prefixed with `kind` and the quoted rule
// name, as in `secrets.rule "r": ...`. `Compiled` must be an aggregate of block, regexp and
// mappings in that order.
template <typename Compiled, typename Block>
Result<std::vector<Compiled>> CompileRules(const std::vector<Block>& blocks,
                                           std::string_view kind) {
  std::vector<Compiled> out;
  out.reserve(blocks.size());
  for (const Block& b : blocks) {
    auto re = Regexp::Compile(b.Regexp);
    if (!re)
      return Fail(Error::Wrapf(re.error(), "{} {}: compiling regexp", kind, text::Quote(b.Name)));
    auto mappings = compileMappings(b.Mappings);
    if (!mappings) return Fail(Error::Wrapf(mappings.error(), "{} {}", kind, text::Quote(b.Name)));
    // The block is copied because the caller keeps its Config; the regexp and mappings are local
    // and can be moved.
    out.push_back(Compiled{b, std::move(*re), std::move(*mappings)});
  }
  // Validation made priorities unique, so the order is fully determined.
  std::stable_sort(out.begin(), out.end(), [](const Compiled& a, const Compiled& b) {
    // The lower number is tried first, and negative numbers count: -5 comes before 5.
    return a.block.Priority < b.block.Priority;
  });
  return out;
}

}  // namespace

Result<CompiledMapping> compileMapping(const MappingBlock& block) {
  CompiledMapping m;
  m.Name = block.Name;
  m.Default = block.Default;
  for (const MappingEntry& e : block.Entries) {
    const std::string& key = e.Key;
    // Only a key with text between its slashes is a pattern: "/a/" compiles "a", while "/" and
    // "//" are too short and stay literals.
    if (key.size() > 2 && key.front() == '/' && key.back() == '/') {
      auto re = Regexp::Compile(std::string_view(key).substr(1, key.size() - 2));
      if (!re)
        return Fail(Error::Wrapf(re.error(), "compiling mapping regexp key {}", text::Quote(key)));
      // Patterns keep the order of the file, because the first one that matches decides.
      m.Patterns.push_back(MappingPattern{std::move(*re), e.Value});
    } else {
      // A literal key given twice keeps its last value.
      m.Literals[key] = e.Value;
    }
  }
  return m;
}

// The order of the blocks is kept, since several may name the same capture and each works on the
// output of the one before.
Result<std::vector<CompiledMapping>> compileMappings(const std::vector<MappingBlock>& blocks) {
  std::vector<CompiledMapping> out;
  out.reserve(blocks.size());
  for (const MappingBlock& b : blocks) {
    auto m = compileMapping(b);
    if (!m) return Fail(Error::Wrapf(m.error(), "mapping {}", text::Quote(b.Name)));
    out.push_back(std::move(*m));
  }
  return out;
}

namespace {

struct Mapped {
  std::string value;
  bool from_file;  // the whole value is text of the file, whatever came in
};

// Tries the exact literals, then the patterns in order, then the default text. The flag beside the
// result lets applyMappings tell text of the file from text of the caller.
Result<Mapped> ApplyMappingTracked(const CompiledMapping& mapping, std::string_view value) {
  if (auto it = mapping.Literals.find(std::string(value)); it != mapping.Literals.end()) {
    return Mapped{it->second, true};
  }
  for (const MappingPattern& p : mapping.Patterns) {
    // The match is unanchored and only matched parts are replaced, so input text can survive:
    // /^pr/ with "PR" turns "prod" into "PRod". Hence the false flag.
    if (p.Re.MatchString(value)) return Mapped{p.Re.ReplaceAllString(value, p.Value), false};
  }
  // The keywords are compared exactly, so "FAIL" is not the fail default but a text to return.
  if (mapping.Default.empty() || mapping.Default == "fail") {
    return Fail(Error::Wrapf(conjurshared::kMappingFailed,
                             "mapping {}: no match for value {} and default is fail",
                             text::Quote(mapping.Name), text::Quote(value)));
  }
  if (mapping.Default == "passthrough") return Mapped{std::string(value), false};
  return Mapped{mapping.Default, true};
}

}  // namespace

Result<std::string> applyMapping(const CompiledMapping& mapping, std::string_view value) {
  auto m = ApplyMappingTracked(mapping, value);
  if (!m) return Fail(m.error());
  return std::move(m->value);
}

Status applyMappings(const std::vector<CompiledMapping>& mappings, Captures& captures,
                     std::unordered_set<std::string>* from_file) {
  for (const CompiledMapping& m : mappings) {
    // A mapping never adds a capture; a name the match did not produce is skipped, even under the
    // fail default.
    auto it = captures.find(m.Name);
    if (it == captures.end()) continue;
    auto v = ApplyMappingTracked(m, it->second);
    if (!v) return Fail(v.error());
    // Stored at once, so a later mapping of the same name reads the new value. After a failure,
    // the rewrites already made stay in `captures`.
    it->second = std::move(v->value);
    // A pattern or passthrough keeps the value's origin: its output is
    // the input's text and the file's replacement text.
    if (from_file && v->from_file) from_file->insert(m.Name);
  }
  return {};
}

// The clock is kept as a plain pointer and not owned, so one passed in must outlive the Mapper.
Mapper::Mapper(logging::Logger logger, DefaultsBlock defaults,
               std::unordered_map<std::string, OverrideBlock> overrides,
               std::vector<CompiledSecretRule> secret_rules,
               std::vector<CompiledConjurIdentityRule> identity_rules, Clock* clock)
    : l_(std::move(logger)),
      defaults_(std::move(defaults)),
      overrides_(std::move(overrides)),
      secretRules_(std::move(secret_rules)),
      identityRules_(std::move(identity_rules)),
      clock_(clock ? clock : &SystemClock()) {}

Result<std::shared_ptr<const Mapper>> Mapper::NewMapper(const Config& config, Clock* clock) {
  if (!config.Defaults) return Failf("defaults block is required");
  std::unordered_map<std::string, OverrideBlock> overrides;
  if (config.Secrets) {
    // For a path given twice, the later override replaces the earlier.
    for (const OverrideBlock& o : config.Secrets->Overrides) overrides[o.ConjurPath] = o;
  }
  // An absent section compiles as an empty rule list, which is no error. The temporary vector
  // lives until the call returns, and the results hold copies of its blocks.
  auto secret_rules = CompileRules<CompiledSecretRule>(
      config.Secrets ? config.Secrets->Rules : std::vector<SecretRuleBlock>{}, "secrets.rule");
  if (!secret_rules) return Fail(Error::Wrap("compiling secrets.rules", secret_rules.error()));
  auto identity_rules = CompileRules<CompiledConjurIdentityRule>(
      config.Identities ? config.Identities->Rules : std::vector<ConjurIdentityRuleBlock>{},
      "identities.rule");
  if (!identity_rules) {
    return Fail(Error::Wrap("compiling identities.rules", identity_rules.error()));
  }
  logging::Logger logger = logging::GetLogger().With({logging::ComponentAttr("mapper")});
  auto mapper =
      std::make_shared<const Mapper>(logger, *config.Defaults, std::move(overrides),
                                     std::move(*secret_rules), std::move(*identity_rules), clock);
  // The counts are read from the finished Mapper, because the local containers have been moved
  // from by now.
  logger.Info("Conjur mapper initialized", {logattr::MapLen("overrides", &mapper->overrides_),
                                            logattr::Len("secretRules", mapper->secretRules_),
                                            logattr::Len("identityRules", mapper->identityRules_)});
  return mapper;
}

}  // namespace brenvix::conjurmapper

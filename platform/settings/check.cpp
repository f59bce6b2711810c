/*
 * Reduces a loaded store to success or to one message about the first problem found. CheckValues
 * first looks at how keys were written, in the file and then in the environment, and only then at
 * the values in force, in table order. For a value, Fits decides and Expected words the rule that
 * was broken. The two switch over the same key types and have to change together, or a refusal
 * would describe another rule than the one applied.
 */
#include "platform/settings/check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <span>

#include "platform/core/text.h"
#include "platform/settings/convert.h"
#include "platform/settings/keys.h"

namespace brenvix::settings {
namespace {

// The two extremes stand for "no limit". Within needs no special case for them, since every 64-bit
// number lies between them, while Range leaves them out of the text.
constexpr std::int64_t kNoMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNoMax = std::numeric_limits<std::int64_t>::max();

// With 1 and 100 the text ends in "from 1 to 100". With 1 and kNoMax it ends in "of at least 1".
std::string Range(std::string_view noun, std::int64_t min, std::int64_t max) {
  if (min != kNoMin && max != kNoMax) return fmt::format("{} from {} to {}", noun, min, max);
  if (min != kNoMin) return fmt::format("{} of at least {}", noun, min);
  if (max != kNoMax) return fmt::format("{} of at most {}", noun, max);
  return std::string(noun);
}

std::string Expected(const KeyEntry& k) {
  const Limits& l = k.limits;
  switch (k.type) {
    case KeyType::kBool:
      return "true or false";
    case KeyType::kInt:
      return Range(l.port ? "a port" : "a whole number", l.min, l.max);
    case KeyType::kUint16:
      // Narrowed to 16 bits because Fits applies that bound as well. A key without limits of its
      // own reads "from 0 to 65535".
      return Range("a whole number", std::max<std::int64_t>(l.min, 0),
                   std::min<std::int64_t>(l.max, 65535));
    case KeyType::kFloat64:
      return Range("a number", l.min, l.max);
    case KeyType::kDuration:
      // Only the sign of the minimum picks the wording.
      if (l.min > 0) return "a duration above zero with a unit, such as 30s";
      if (l.min == 0) return "a duration of zero or more with a unit, such as 30s";
      return "a duration with a unit, such as 30s";
    case KeyType::kString:
      return "a text";
    case KeyType::kStringSlice:
      return "a text or a list of texts";
  }
  return "";
}

bool Within(const Limits& l, std::int64_t v) { return v >= l.min && v <= l.max; }

// Whether the value reads cleanly as the key's type and within its limits.
bool Fits(const KeyEntry& k, const Value& v) {
  switch (k.type) {
    case KeyType::kBool:
      return ReadBool(v).has_value();
    case KeyType::kInt: {
      auto i = ReadInt(v);
      return i && Within(k.limits, *i);
    }
    case KeyType::kUint16: {
      auto i = ReadInt(v);
      // The 16-bit bound holds besides the key's own limits, which may be wider or absent.
      return i && *i >= 0 && *i <= 65535 && Within(k.limits, *i);
    }
    case KeyType::kFloat64: {
      auto d = ReadFloat64(v);
      // The limits are whole numbers and both ends are included: with 0 and 1, 0.25 and 1 pass and
      // 1.5 does not.
      return d && *d >= static_cast<double>(k.limits.min) &&
             *d <= static_cast<double>(k.limits.max);
    }
    case KeyType::kDuration: {
      auto d = ReadDuration(v);
      // Limits of a duration key are compared in Duration's own ticks.
      return d && Within(k.limits, d->count());
    }
    case KeyType::kString:
      return IsScalar(v);
    case KeyType::kStringSlice:
      if (const List* l = v.AsList()) {
        // One element that is null, a list or a block refuses the whole list. An empty list
        // passes.
        for (const Value& e : *l) {
          if (!IsScalar(e)) return false;
        }
        return true;
      }
      return IsScalar(v);
  }
  return false;
}

}  // namespace

std::string Shown(const Value& v) {
  if (const List* l = v.AsList()) {
    // all_of holds for an empty list, so emptiness is tested first. Otherwise an empty list would
    // read "0 blocks".
    const bool blocks = !l->empty() && std::all_of(l->begin(), l->end(), [](const Value& e) {
      return e.AsMap() != nullptr;
    });
    return blocks ? fmt::format("{} blocks", l->size()) : "a list";
  }
  if (v.AsMap() != nullptr) return "a block";
  return text::Quote(ToString(v));
}

Status CheckValues(const Settings& s) {
  // Only the file gives a section or a name's spellings: the message says
  // which file.
  const std::string in_file =
      s.ConfigFileUsed().empty() ? "" : fmt::format(" in {}", s.ConfigFileUsed());
  auto respelled = [&](std::string_view key) -> const Settings::Respelling* {
    for (const Settings::Respelling& r : s.FileRespellings()) {
      if (r.key == key) return &r;
    }
    return nullptr;
  };
  if (const auto sections = s.FileSectionsNotBlocks(); !sections.empty()) {
    // One refusal is enough to stop, so only the first section is named, with its spellings if the
    // file has several.
    const auto& [section, value] = sections.front();
    std::string written;
    if (const Settings::Respelling* r = respelled(section)) {
      written = fmt::format(" (written {})", fmt::join(r->spellings, " and "));
    }
    return Failf("invalid configuration: {} must be a single block, got: {}{}{}", section,
                 Shown(value), written, in_file);
  }
  for (const Settings::Respelling& r : s.FileRespellings()) {
    if (FindKey(r.key) == nullptr) continue;  // a name nothing reads is only warned about
    return Failf("invalid configuration: {} must be written once, got: {}{}", r.key,
                 fmt::join(r.spellings, " and "), in_file);
  }
  // One writing would be read and the others dropped unseen. No value is
  // shown: some keys hold secrets.
  if (const auto& twice = s.FileKeysWrittenTwice(); !twice.empty()) {
    const Settings::Rewritten& r = twice.front();
    // A file may write one name thousands of times: the message stays short.
    constexpr std::size_t kShown = 3;
    // A view on the first writings, with the length capped by what is there. Five writings show
    // three, then "and 2 more".
    const std::span<const std::string> shown(r.writings.data(),
                                             std::min(r.writings.size(), kShown));
    const std::string more =
        r.writings.size() > kShown ? fmt::format(" and {} more", r.writings.size() - kShown) : "";
    return Failf("invalid configuration: {} must be written once, got: {}{}{}", r.key,
                 fmt::join(shown, " and "), more, in_file);
  }
  if (const auto pairs = s.EnvironmentKeysGivenTwice(); !pairs.empty()) {
    const Settings::EnvironmentPair& p = pairs.front();
    // Names the two variables but not what they hold, which may be secret.
    return Failf(
        "invalid configuration: {} must be given once in the environment, got: {} and {} with "
        "different values",
        p.key, p.in_capitals, p.own_name);
  }
  for (const KeyEntry& k : KeyTable()) {
    const Value v = s.Get(k.key);
    // A key without a value passes. Text and list keys accept every scalar, so they fail only on a
    // list or block, which Shown names without its content. Text is therefore quoted only for
    // switches, numbers and durations.
    if (v.IsNull() || Fits(k, v)) continue;
    return Failf("invalid configuration: {} must be {}, got: {}", k.key, Expected(k), Shown(v));
  }
  return {};
}

}  // namespace brenvix::settings

#include "client/xrm/core/union_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "client/xrm/core/record_codec.h"

namespace xrm {
namespace {

constexpr std::string_view kLookupFailed =
    "failed to unmarshal JSON into map for the discriminator lookup";
constexpr std::string_view kNothingToWrite =
    "no data present in any oneOf schemas or Unknown; this should be unreachable";

// The end of the first JSON value of `s` (after leading white space), found
// by a scan that only tracks strings and nesting; the parse of that prefix
// decides whether it really is a value.
std::size_t FirstValueEnd(std::string_view s) {
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size() && ws(s[i])) ++i;
  if (i == s.size()) return i;
  auto skip_string = [&](std::size_t j) {  // j at the opening quote
    for (++j; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return s.size();
  };
  if (s[i] == '"') return skip_string(i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  // A literal ends with its keyword and a number with its last number
  // character, so that "nullx" reads null first and fails only as a whole.
  for (std::string_view word : {"null", "true", "false"}) {
    if (s.substr(i, word.size()) == word) return i + word.size();
  }
  const std::string_view number_chars = "0123456789+-.eE";
  while (i < s.size() && number_chars.find(s[i]) != std::string_view::npos) ++i;
  return i;
}

int Select(const UnionInfo& info, const JsonValue& object) {
  if (!object.IsObject()) return -1;
  const JsonValue* d = object.Find(info.discriminator);
  if (d == nullptr || !d->IsString()) return -1;
  for (const UnionMapping& m : info.mapping) {
    if (m.value == d->AsString()) return m.member;
  }
  return -1;
}

void* Slot(void* u, const UnionMemberInfo& m) { return static_cast<char*>(u) + m.offset; }
const void* Slot(const void* u, const UnionMemberInfo& m) {
  return static_cast<const char*>(u) + m.offset;
}
std::optional<JsonObject>& Unknown(void* u, const UnionInfo& info) {
  return *reinterpret_cast<std::optional<JsonObject>*>(static_cast<char*>(u) + info.unknown_offset);
}
const std::optional<JsonObject>& Unknown(const void* u, const UnionInfo& info) {
  return *reinterpret_cast<const std::optional<JsonObject>*>(static_cast<const char*>(u) +
                                                             info.unknown_offset);
}

std::optional<std::string>* DiscriminatorSlot(void* u, const UnionInfo& info) {
  if (info.discriminator_offset == kNoDiscriminatorSlot) return nullptr;
  return reinterpret_cast<std::optional<std::string>*>(static_cast<char*>(u) +
                                                       info.discriminator_offset);
}
const std::optional<std::string>* DiscriminatorSlot(const void* u, const UnionInfo& info) {
  if (info.discriminator_offset == kNoDiscriminatorSlot) return nullptr;
  return reinterpret_cast<const std::optional<std::string>*>(static_cast<const char*>(u) +
                                                             info.discriminator_offset);
}

// After `selected` took `v`: a member without the discriminator field
// leaves its text with the union.
void KeepDiscriminator(void* u, const UnionInfo& info, int selected, const JsonValue& v) {
  const UnionMemberInfo& m = info.members[static_cast<std::size_t>(selected)];
  std::optional<std::string>* slot = DiscriminatorSlot(u, info);
  if (!m.discriminator_outside || slot == nullptr) return;
  *slot = v.Find(info.discriminator)->AsString();
}

// The text to write beside member `i`: what chose it when that still
// selects it, else its first mapping value other than its record's name
// (the product's own text), else its name.
std::optional<std::string_view> DiscriminatorFor(const void* u, const UnionInfo& info, int i) {
  if (const std::optional<std::string>* kept = DiscriminatorSlot(u, info); kept && *kept) {
    for (const UnionMapping& m : info.mapping) {
      if (m.value == **kept) {
        if (m.member == i) return std::string_view(**kept);
        break;
      }
    }
  }
  const std::string_view name = info.members[static_cast<std::size_t>(i)].name;
  std::optional<std::string_view> named;
  for (const UnionMapping& m : info.mapping) {
    if (m.member != i) continue;
    if (m.value != name) return m.value;
    named = m.value;
  }
  return named;
}

// `object` with `key` set to `text`, keys kept in byte order as records
// write them.
JsonValue WithKey(const JsonValue& object, std::string_view key, std::string_view text) {
  std::vector<brenvix::json::Member> members;
  bool placed = false;
  for (const brenvix::json::Member& m : object.Members()) {
    if (!placed && m.key >= key) {
      members.push_back(
          brenvix::json::Member{std::string(key), JsonValue::String(std::string(text))});
      placed = true;
      if (m.key == key) continue;
    }
    members.push_back(m);
  }
  if (!placed) {
    members.push_back(
        brenvix::json::Member{std::string(key), JsonValue::String(std::string(text))});
  }
  return JsonValue::Object(std::move(members));
}

Status MemberFailed(void* u, const UnionInfo& info, int member, const brenvix::Error& cause) {
  const UnionMemberInfo& m = info.members[static_cast<std::size_t>(member)];
  m.clear(Slot(u, m));
  return brenvix::Failf("failed to unmarshal {} as {}: {}", info.name, m.name, cause.Message());
}

void KeepUnknown(void* u, const UnionInfo& info, const JsonValue& v) {
  std::optional<JsonObject>& unknown = Unknown(u, info);
  if (v.IsNull()) {
    unknown.reset();
    return;
  }
  JsonObject obj;
  for (const brenvix::json::Member& m : v.Members())
    obj.insert_or_assign(m.key, NormalizeAny(m.value));
  unknown = std::move(obj);
}

Status ReadByDiscriminator(void* u, const UnionInfo& info, const JsonValue& v) {
  if (!v.IsNull() && !v.IsObject())
    return brenvix::Fail(brenvix::Error(std::string(kLookupFailed)));
  const int selected = Select(info, v);
  if (selected >= 0) {
    const UnionMemberInfo& m = info.members[static_cast<std::size_t>(selected)];
    auto st = m.read(Slot(u, m), v);
    if (!st) return MemberFailed(u, info, selected, st.error());
    KeepDiscriminator(u, info, selected, v);
    return {};
  }
  KeepUnknown(u, info, v);
  return {};
}

bool Covers(const UnionMemberInfo& wide, const UnionMemberInfo& narrow) {
  if (wide.required_keys.size() <= narrow.required_keys.size()) return false;
  for (std::string_view k : narrow.required_keys) {
    if (std::find(wide.required_keys.begin(), wide.required_keys.end(), k) ==
        wide.required_keys.end())
      return false;
  }
  return true;
}

// Among record members that all matched by their required keys, the one
// whose required keys include every other match's is the input's kind: an
// object of its keys also holds all the keys of the narrower members, which
// ignore the rest. -1 when no such member stands out.
int MostSpecific(const UnionInfo& info, const std::vector<int>& matched) {
  for (int i : matched) {
    const UnionMemberInfo& m = info.members[static_cast<std::size_t>(i)];
    if (!m.is_record || m.required_keys.empty()) return -1;
  }
  for (int i : matched) {
    const UnionMemberInfo& wide = info.members[static_cast<std::size_t>(i)];
    bool covers_all = true;
    for (int j : matched) {
      if (j != i && !Covers(wide, info.members[static_cast<std::size_t>(j)])) covers_all = false;
    }
    if (covers_all) return i;
  }
  return -1;
}

Status ReadByTrial(void* u, const UnionInfo& info, const JsonValue& v) {
  int matches = 0;
  std::vector<int> matched;
  for (const UnionMemberInfo& m : info.members) {
    if (v.IsNull()) {
      // Null reads into every member as "nothing", which is no empty object.
      m.clear(Slot(u, m));
      ++matches;
      continue;
    }
    bool ok = m.read(Slot(u, m), v).has_value();
    // A record member takes an object only when the object holds all of its
    // required keys: reading alone would accept every object.
    if (ok && m.is_record && v.IsObject() && !HoldsKeys(v, m.required_keys)) ok = false;
    if (ok) {
      auto w = m.write(Slot(u, m));
      ok = !w || EncodeJson(*w) != "{}";
    }
    if (ok) {
      ++matches;
      matched.push_back(static_cast<int>(&m - info.members.data()));
    } else {
      m.clear(Slot(u, m));
    }
  }
  if (matches > 1 && v.IsObject()) {
    if (const int keep = MostSpecific(info, matched); keep >= 0) {
      for (int i : matched) {
        if (i != keep)
          info.members[static_cast<std::size_t>(i)].clear(
              Slot(u, info.members[static_cast<std::size_t>(i)]));
      }
      return {};
    }
  }
  if (matches > 1) {
    for (const UnionMemberInfo& m : info.members) m.clear(Slot(u, m));
    return brenvix::Failf("data matches more than one schema in oneOf({})", info.name);
  }
  if (matches == 1) return {};
  if (!v.IsObject()) return brenvix::Failf("data failed to match schemas in oneOf({})", info.name);
  KeepUnknown(u, info, v);
  return {};
}

}  // namespace

Status ReadUnion(void* u, const UnionInfo& info, const JsonValue& v) {
  return info.discriminator.empty() ? ReadByTrial(u, info, v) : ReadByDiscriminator(u, info, v);
}

Status UnmarshalUnion(void* u, const UnionInfo& info, std::string_view data) {
  if (info.discriminator.empty()) {
    auto whole = ParseJson(data);
    if (!whole) return brenvix::Failf("data failed to match schemas in oneOf({})", info.name);
    return ReadByTrial(u, info, *whole);
  }
  auto first = ParseJson(data.substr(0, FirstValueEnd(data)));
  if (!first || (!first->IsNull() && !first->IsObject())) {
    return brenvix::Fail(brenvix::Error(std::string(kLookupFailed)));
  }
  const int selected = Select(info, *first);
  auto whole = ParseJson(data);
  if (selected >= 0) {
    if (!whole) return MemberFailed(u, info, selected, whole.error());
    const UnionMemberInfo& m = info.members[static_cast<std::size_t>(selected)];
    auto st = m.read(Slot(u, m), *whole);
    if (!st) return MemberFailed(u, info, selected, st.error());
    KeepDiscriminator(u, info, selected, *first);
    return {};
  }
  if (!whole) return std::unexpected(std::move(whole.error()));
  KeepUnknown(u, info, *whole);
  return {};
}

int ActualMember(const void* u, const UnionInfo& info) {
  for (std::size_t i = 0; i < info.members.size(); ++i) {
    if (info.members[i].has(Slot(u, info.members[i]))) return static_cast<int>(i);
  }
  return -1;
}

Result<JsonValue> UnionToValue(const void* u, const UnionInfo& info) {
  const int i = ActualMember(u, info);
  if (i >= 0) {
    const UnionMemberInfo& m = info.members[static_cast<std::size_t>(i)];
    auto v = m.write(Slot(u, m));
    if (!v || !m.discriminator_outside || !v->IsObject()) return v;
    std::optional<std::string_view> text = DiscriminatorFor(u, info, i);
    if (!text) return v;
    return WithKey(*v, info.discriminator, *text);
  }
  if (const std::optional<JsonObject>& unknown = Unknown(u, info); unknown) {
    return ObjectToValue(*unknown);
  }
  return brenvix::Fail(brenvix::Error(std::string(kNothingToWrite)));
}

Result<std::string> MarshalUnion(const void* u, const UnionInfo& info) {
  auto v = UnionToValue(u, info);
  if (!v) return std::unexpected(std::move(v.error()));
  return EncodeJson(*v);
}

}  // namespace xrm

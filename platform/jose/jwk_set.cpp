// JSON Web Key sets: read key by key, so that one key a provider publishes
// and this library cannot read leaves the others usable.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/core/json_reader.h"
#include "platform/core/json_writer.h"
#include "platform/core/text.h"
#include "platform/jose/jwk.h"
#include "platform/jose/status.h"

namespace brenvix::jose {
namespace {

constexpr std::size_t kMaxShownKid = 64;
constexpr std::size_t kMaxShownReason = 160;

// The result can be three bytes longer than `limit`, because the dots come after the cut: 200
// letters clipped to 64 give 67 bytes. Reading s[end] at end == limit is in range, since a text of
// `limit` bytes or fewer has already returned.
std::string Clip(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // Cut on a character boundary, so that the line stays valid UTF-8.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "...";
}

// Runs on members that failed to parse, so nothing about their shape is assumed: a member that is
// no object, or a "kid" that is not text, gives an empty string where get<std::string>() would
// throw.
std::string KidOf(const nlohmann::json& key) {
  if (!key.is_object()) return {};
  auto it = key.find("kid");
  return it != key.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// With duplicate key IDs the first key in set order wins. The pointer refers into keys_, so it
// must not outlive the set.
const Jwk* JwkSet::FindByKeyId(std::string_view kid) const {
  for (const Jwk& k : keys_) {
    if (!k.Empty() && k.KeyId() == kid) return &k;
  }
  return nullptr;
}

Result<std::string> JwkSet::PublicJson() const {
  json::Writer w;
  w.BeginObject().Key("keys").BeginArray();
  for (const Jwk& k : keys_) {
    auto j = k.PublicJson();
    // One key that cannot be written fails the whole set, whereas reading leaves such a key out.
    if (!j) return j;
    w.Raw(*j);
  }
  w.EndArray().EndObject();
  return std::move(w).str();
}

Result<JwkSet> ParseJwkSetObject(const nlohmann::json& o, std::vector<SkippedKey>* skipped) {
  if (!o.is_object()) {
    return Fail(MakeError(JoseStatus::kJwkBadJson, "jwk: a key set must be a JSON object"));
  }
  auto it = o.find("keys");
  if (it == o.end() || !it->is_array()) {
    return Fail(MakeError(JoseStatus::kJwkBadJson, "jwk: a key set needs a \"keys\" array"));
  }
  std::vector<Jwk> keys;
  keys.reserve(it->size());
  std::vector<SkippedKey> left_out;
  // The index counts the members as published, readable or not: in [bad, good, bad] the skipped
  // positions are 0 and 2.
  for (std::size_t i = 0; i < it->size(); ++i) {
    const nlohmann::json& member = (*it)[i];
    auto k = ParseJwkObject(member);
    if (k) {
      keys.push_back(std::move(*k));
    } else {
      left_out.push_back(SkippedKey{i, KidOf(member), std::move(k.error())});
    }
  }
  // An empty "keys" array passes as an empty set; only a set whose members all failed is refused,
  // with the first member's reason wrapped inside.
  if (keys.empty() && !left_out.empty()) {
    const SkippedKey& first = left_out.front();
    return Fail(Error::Wrap("no key of the set can be read",
                            Error::Wrapf(first.reason, "key {} of the set", first.position)));
  }
  // Reached on success only: a refused set leaves the caller's list as it was, and an accepted one
  // replaces its old contents.
  if (skipped != nullptr) *skipped = std::move(left_out);
  return JwkSet(std::move(keys));
}

Result<JwkSet> ParseJwkSet(std::string_view json, std::vector<SkippedKey>* skipped) {
  auto o = json::Parse(json);
  if (!o) return Fail(MakeError(JoseStatus::kJwkBadJson, "jwk: key set is not valid JSON"));
  return ParseJwkSetObject(*o, skipped);
}

std::vector<std::string> DescribeSkipped(std::span<const SkippedKey> skipped, std::size_t limit) {
  std::vector<std::string> out;
  const std::size_t shown = std::min(skipped.size(), limit);
  // One extra place for the closing count: 12 skipped keys with a limit of 8 give 8 lines and "4
  // more".
  out.reserve(shown + 1);
  for (std::size_t i = 0; i < shown; ++i) {
    const SkippedKey& k = skipped[i];
    std::string entry = fmt::format("key {}", k.position);
    // Clipped before quoting, so the cut cannot fall inside an escape sequence or drop the closing
    // quote.
    if (!k.kid.empty()) entry += fmt::format(" (kid {})", text::Quote(Clip(k.kid, kMaxShownKid)));
    entry += ": ";
    entry += Clip(k.reason.Message(), kMaxShownReason);
    out.push_back(std::move(entry));
  }
  if (skipped.size() > shown) out.push_back(fmt::format("{} more", skipped.size() - shown));
  return out;
}

}  // namespace brenvix::jose

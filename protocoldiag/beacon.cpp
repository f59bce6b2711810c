/*
 * Turns configured key text into a key set and checks signed beacons against it. decodeBeacon
 * splits a beacon and reads its claims; Verify then picks a key by the claimed id, recomputes the
 * MAC over the still encoded body and looks at expiry last. The claims are unproven until the MAC
 * matches, so Verify returns empty ones for any failure before that point. Time claims go through
 * ParseRFC3339, whose results never equal kZeroTime, the mark of an absent time.
 */
#include "protocoldiag/beacon.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <chrono>
#include <limits>

#include "platform/core/base64.h"
#include "platform/core/json_reader.h"
#include "platform/core/no_destructor.h"
#include "platform/core/text.h"

namespace brenvix::protocoldiag {
namespace {

constexpr std::string_view kPrefix = "pdb1.";

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The position a strict standard-base64 decoder would report.
std::size_t IllegalBase64Offset(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return i;
    if (c == '=') return i;
  }
  // With no illegal character the fault is in how the text ends. A 32-byte key encodes to 44
  // characters; without its closing '=' the scan runs through and reports 43.
  return s.size();
}

// Reads exactly n decimal digits at pos; a sign, a space or a range past the end fails. After a
// failure out may be untouched or hold part of the number, so it counts only when the result is
// true.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Status Malformed() { return Failf("protocoldiag: malformed beacon claims"); }

}  // namespace

// Built on the first call and shared by later ones, so callers can recognise expiry by identity
// rather than by text.
const Error& ErrBeaconExpired() {
  static const NoDestructor<Error> err(Error("protocoldiag: beacon expired"));
  return *err;
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  auto bad = [&] { return Failf("parsing time {} as RFC 3339: invalid", text::Quote(s)); };
  // The length test must come before the fixed indexes: 19 characters of date and time plus at
  // least one for the zone make 20. Reading s[16] in a shorter text would run past its end.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second))
    return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are checked and counted but dropped, so the fraction is truncated
      // and nanos cannot overflow.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits, ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" gives 5, and eight more steps make it
    // 500000000.
    for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  if (pos >= s.size()) return bad();
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // The offset is how far local time runs ahead of UTC, so it is subtracted below: 10:05:00 with
    // +02:00 has offset 7200 and becomes 08:05:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(day)};
  // ok() rejects dates that do not exist, such as 30 February. A leap second written as :60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  const std::int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400LL + hour * 3600LL +
                            minute * 60LL + second - offset;
  // Beyond the nanosecond clock's range (about 1678..2262) the instant saturates.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs) return TimePoint::max();
  // One nanosecond above the minimum, because the minimum itself is kZeroTime and would read as a
  // time never given.
  if (secs < -kMaxSecs) return TimePoint::min() + nanoseconds(1);
  return TimePoint(seconds(secs) + nanoseconds(nanos));
}

namespace {

// A null leaves out as it was, so the field keeps its default or the value of an earlier member
// with the same name.
Status ReadText(const json::Value& v, std::string& out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Malformed();
  out = v.AsString();
  return {};
}

Status ReadTime(const json::Value& v, TimePoint& out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Malformed();
  auto t = ParseRFC3339(v.AsString());
  if (!t) return Malformed();
  out = *t;
  return {};
}

// Members in document order: a name matches exactly or, failing that,
// without regard to case; the last matching member wins.
Result<BeaconClaims> ReadClaims(std::string_view text) {
  auto doc = json::ParseDocument(text);
  if (!doc || !doc->IsObject()) return Fail(Error("protocoldiag: malformed beacon claims"));
  BeaconClaims c;
  struct Field {
    std::string_view name;
    std::string* text;
    TimePoint* time;
  };
  // The rows point into c, which must stay in place until the members have been read. Exactly one
  // of the two pointers is set in each row, and that choice selects the reader.
  const Field fields[] = {
      {"kid", &c.KeyID, nullptr},    {"rid", &c.RunID, nullptr},
      {"at", &c.AgentType, nullptr}, {"aid", &c.AgentID, nullptr},
      {"tn", &c.TeamName, nullptr},  {"iat", nullptr, &c.IssuedAt},
      {"exp", nullptr, &c.ExpiresAt},
  };
  for (const json::Member& m : doc->Members()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (m.key == f.name) match = &f;
    }
    if (!match) {
      // Reached only without an exact match, so "KID" still finds "kid". Names that match neither
      // way are skipped whatever their value is.
      for (const Field& f : fields) {
        if (text::EqualFoldAscii(m.key, f.name)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    Status st = match->text ? ReadText(m.value, *match->text) : ReadTime(m.value, *match->time);
    if (!st) return Fail(st.error());
  }
  return c;
}

}  // namespace

Result<BeaconKeys> BeaconKeys::NewBeaconKeys(const std::map<std::string, std::string>& keys) {
  if (keys.empty()) return Failf("protocoldiag: at least one beacon key is required");
  std::map<std::string, std::string> own;
  for (const auto& [id, key] : keys) {
    if (id.empty()) return Failf("protocoldiag: beacon key ID must not be empty");
    // The message gives the id and the length but never the key itself.
    if (key.size() < kMinBeaconKeyBytes) {
      return Failf("protocoldiag: beacon key {} must be at least {} bytes, got {}", text::Quote(id),
                   kMinBeaconKeyBytes, key.size());
    }
    own.emplace(id, key);
  }
  return BeaconKeys(std::move(own));
}

Result<BeaconKeys> ParseBeaconKeys(std::string_view text) {
  std::map<std::string, std::string> keys;
  std::size_t start = 0;
  int position = 0;
  // The bound is inclusive so that empty text and a trailing comma each give one last empty piece.
  // At the end comma equals text.size(), start becomes one more, and the loop stops.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = TrimSpace(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    // Counts non-empty pieces only, so in "a:x, , b" the entry without a colon is number 2.
    ++position;
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      // Without its id the entry may be nothing but key material: it is
      // named by its place in the list, never quoted.
      return Failf("protocoldiag: beacon key entry {} is not kid:base64", position);
    }
    const std::string_view id = piece.substr(0, colon);
    const std::string_view enc = TrimSpace(piece.substr(colon + 1));
    auto key = base64::Decode(enc, base64::kStd);
    if (!key) {
      return Failf("protocoldiag: beacon key {}: illegal base64 data at input byte {}",
                   text::Quote(id), IllegalBase64Offset(enc));
    }
    // Assignment makes a later entry replace an earlier one with the same trimmed id; "k1:" and
    // "k1 :" name the same key.
    keys[std::string(TrimSpace(id))] = std::move(*key);
  }
  return BeaconKeys::NewBeaconKeys(keys);
}

std::string beaconMAC(std::string_view key, std::string_view body) {
  std::string data;
  data.reserve(kPrefix.size() + body.size());
  data.append(kPrefix).append(body);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The first dot after the prefix ends the body. A further dot falls into the signature, where it
// is not a base64url character and fails decoding. The signature is decoded before the body, so it
// is the one reported when both are bad.
Result<DecodedBeacon> decodeBeacon(std::string_view beacon) {
  if (!beacon.starts_with(kPrefix)) return Failf("protocoldiag: not a beacon");
  const std::string_view rest = beacon.substr(kPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return Failf("protocoldiag: malformed beacon");
  const std::string_view body = rest.substr(0, dot);
  auto sig = base64::Decode(rest.substr(dot + 1), base64::kRawUrl);
  if (!sig) return Failf("protocoldiag: malformed beacon signature");
  auto json = base64::Decode(body, base64::kRawUrl);
  if (!json) return Failf("protocoldiag: malformed beacon body");
  auto claims = ReadClaims(*json);
  if (!claims) return Fail(claims.error());
  return DecodedBeacon{std::string(body), std::move(*sig), std::move(*claims)};
}

std::pair<BeaconClaims, std::optional<Error>> BeaconKeys::Verify(std::string_view beacon,
                                                                 TimePoint now) const {
  auto decoded = decodeBeacon(beacon);
  if (!decoded) return {BeaconClaims{}, decoded.error()};
  // The id comes from claims not yet verified and serves here only to choose the key.
  auto it = keys_.find(decoded->claims.KeyID);
  if (it == keys_.end()) {
    return {BeaconClaims{}, Error::New("protocoldiag: unknown beacon key ID {}",
                                       text::Quote(decoded->claims.KeyID))};
  }
  const std::string want = beaconMAC(it->second, decoded->body);
  // Lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both sides. It
  // takes the same time wherever the bytes differ.
  if (want.size() != decoded->signature.size() ||
      CRYPTO_memcmp(want.data(), decoded->signature.data(), want.size()) != 0) {
    return {BeaconClaims{}, Error("protocoldiag: beacon signature mismatch")};
  }
  // A beacon is still valid at the exact instant of exp. One without exp holds kZeroTime and so
  // counts as expired at any later now. IssuedAt is not compared with now.
  if (now > decoded->claims.ExpiresAt) return {std::move(decoded->claims), ErrBeaconExpired()};
  return {std::move(decoded->claims), std::nullopt};
}

}  // namespace brenvix::protocoldiag

/*
 * Turns a signed token into a Jwt and judges its claims. VerifyJwt runs the steps in order: the
 * signature against the key set, then MakeJwt, which reads the payload and checks the types of the
 * registered claims, then ValidateJwt, which compares the times with a clock and looks for
 * required claims. The first failure ends the run. MakeJwt and ValidateJwt do not check
 * signatures, so a caller that uses them directly must have verified the token first.
 */
#include "platform/jose/jwt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/core/json_reader.h"
#include "platform/jose/jws_internal.h"
#include "platform/jose/status.h"

namespace brenvix::jose {

namespace {

Error JwtError(JoseStatus s, std::string_view what) {
  return MakeError(s, fmt::format("jwt: {}", what));
}

// A NumericDate (seconds since the epoch, fractions allowed) as a time point,
// saturating at the ends of the representable range.
std::optional<TimePoint> NumericDate(const json::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  // Duration counts nanoseconds here; with a 64-bit count the limit is about 9.22e9 seconds either
  // side of the epoch.
  constexpr double kMaxSeconds =
      static_cast<double>(std::numeric_limits<Duration::rep>::max()) / 1e9;
  double seconds = v.AsDouble();
  // Both clamps must come before the conversions below, which would overflow on a value such as
  // 1e300.
  if (seconds >= kMaxSeconds) return TimePoint::max();
  if (seconds <= -kMaxSeconds) return TimePoint::min();
  // Whole seconds stay in integer arithmetic and are not rounded through a double.
  if (v.IsInteger()) {
    return TimePoint(std::chrono::seconds(v.AsInt()));
  }
  // 1.5 becomes 1500000000 nanoseconds.
  return TimePoint(Duration(static_cast<Duration::rep>(std::llround(seconds * 1e9))));
}

// The registered claims MakeJwt checks, and their names.
enum Registered : std::uint8_t { kIss, kSub, kJti, kAud, kIat, kExp, kNbf, kRegisteredCount };
// Must keep the order of Registered, whose values index this array; a name out of place would be
// checked by another claim's rule.
constexpr std::array<std::string_view, kRegisteredCount> kRegisteredNames = {
    "iss", "sub", "jti", "aud", "iat", "exp", "nbf"};

std::optional<Registered> RegisteredClaim(std::string_view name) {
  // Every registered name has three characters, so this drops most others cheaply. A longer name
  // added to the list would need this test changed.
  if (name.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < kRegisteredNames.size(); ++i) {
    if (name == kRegisteredNames[i]) return static_cast<Registered>(i);
  }
  return std::nullopt;
}

TimePoint Shift(TimePoint t, Duration d) {
  // The limit is compared before adding, because the sum itself could overflow; max() - d cannot
  // while d is positive.
  if (d > Duration::zero() && t > TimePoint::max() - d) return TimePoint::max();
  if (d < Duration::zero() && t < TimePoint::min() - d) return TimePoint::min();
  return t + d;
}

}  // namespace

// Parses the stored text again on each call, so keep the result when reading several members.
nlohmann::json Jwt::Header() const {
  // The text was read as one JSON object when the token was parsed.
  return json::Parse(header_json_).value_or(nlohmann::json::object());
}

// Tells presence alone; the value is not looked at.
bool Jwt::HasClaim(std::string_view name) const { return claims_.Find(name) != nullptr; }

Result<Jwt> MakeJwt(ParsedJws jws) {
  // With a repeated name the last value counts, as most JSON readers keep it.
  auto read = json::ParseDocument(jws.payload);
  if (!read || !read->IsObject()) {
    return Fail(JwtError(JoseStatus::kJwtClaimsParseError, "claims are not a JSON object"));
  }
  Jwt jwt;
  // The claims must be in place before `found` takes pointers to their values, and must not be
  // moved or changed until the checks are done.
  jwt.claims_ = std::move(*read);
  // The registered claims in one pass, each the last member of its name (as
  // Find gives it), then checked in a fixed order.
  std::array<const json::Value*, kRegisteredCount> found{};
  for (const json::Member& m : jwt.claims_.Members()) {
    if (auto r = RegisteredClaim(m.key)) found[*r] = &m.value;
  }
  for (Registered r : {kIss, kSub, kJti}) {
    if (found[r] != nullptr && !found[r]->IsString()) {
      return Fail(JwtError(JoseStatus::kJwtClaimsParseError,
                           fmt::format("claim \"{}\" is not text", kRegisteredNames[r])));
    }
  }
  if (const json::Value* aud = found[kAud]; aud != nullptr) {
    bool ok = aud->IsString();
    // An empty list passes, since all_of holds for no elements.
    if (aud->IsArray()) {
      ok = std::all_of(aud->Items().begin(), aud->Items().end(),
                       [](const json::Value& e) { return e.IsString(); });
    }
    if (!ok) {
      return Fail(JwtError(JoseStatus::kJwtClaimsParseError,
                           "claim \"aud\" is not text or a list of texts"));
    }
  }
  // An absent claim leaves its field unset, and ValidateJwt then skips that check; a null claim is
  // present and fails as not a number.
  for (auto [r, field] : {std::pair{kIat, &jwt.iat_}, {kExp, &jwt.exp_}, {kNbf, &jwt.nbf_}}) {
    if (found[r] == nullptr) continue;
    *field = NumericDate(*found[r]);
    if (!*field) {
      return Fail(JwtError(JoseStatus::kJwtClaimsParseError,
                           fmt::format("claim \"{}\" is not a number", kRegisteredNames[r])));
    }
  }
  jwt.header_json_ = std::move(jws.header_json);
  jwt.claims_json_ = std::move(jws.payload);
  jwt.alg_ = std::move(jws.alg);
  jwt.kid_ = std::move(jws.kid);
  return jwt;
}

Status ValidateJwt(const Jwt& jwt, const JwtValidation& v) {
  const Clock& clock = v.clock != nullptr ? *v.clock : SystemClock();
  // Read once, so that the three time checks judge the same instant.
  TimePoint now = clock.Now();
  // A negative leeway counts as zero and cannot make the checks stricter.
  Duration leeway = v.leeway < Duration::zero() ? Duration::zero() : v.leeway;
  if (jwt.IssuedAt() && *jwt.IssuedAt() > Shift(now, leeway)) {
    return Fail(
        JwtError(JoseStatus::kJwtIssuedInFuture, "\"iat\" not satisfied: issued in the future"));
  }
  // The expiry instant itself is already too late: at 1000 with a leeway of 60, an "exp" of 940 is
  // expired and 941 is not.
  if (jwt.Expiry() && *jwt.Expiry() <= Shift(now, -leeway)) {
    return Fail(JwtError(JoseStatus::kJwtExpired, "\"exp\" not satisfied: token is expired"));
  }
  // Equality passes here: at 1000 with a leeway of 60, an "nbf" of 1060 is accepted and 1061 is
  // not.
  if (jwt.NotBefore() && *jwt.NotBefore() > Shift(now, leeway)) {
    return Fail(
        JwtError(JoseStatus::kJwtNotYetValid, "\"nbf\" not satisfied: token is not yet valid"));
  }
  // A token without "exp" passes the checks above, so a caller that insists on an expiry must list
  // it here.
  for (const std::string& name : v.required_claims) {
    if (auto s = RequireClaim(jwt, name); !s) return s;
  }
  return {};
}

Status RequireClaim(const Jwt& jwt, std::string_view name) {
  if (jwt.HasClaim(name)) return {};
  return Fail(JwtError(JoseStatus::kJwtMissingRequiredClaim,
                       fmt::format("required claim \"{}\" is missing", name)));
}

Result<Jwt> VerifyJwt(std::string_view token, const JwkSet& keys, const JwtValidation& validation,
                      KeySelection selection) {
  // The claims need no copy of the signing input.
  auto jws = internal::VerifyJwsWithKeySet(token, keys, selection, /*with_signing_input=*/false);
  // Returning here keeps the claims of an unverified token from being parsed.
  if (!jws) return Fail(jws.error());
  auto jwt = MakeJwt(std::move(*jws));
  if (!jwt) return jwt;
  if (auto s = ValidateJwt(*jwt, validation); !s) return Fail(s.error());
  return jwt;
}

}  // namespace brenvix::jose

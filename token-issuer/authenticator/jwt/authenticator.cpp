/*
 * Verifies a workload's JWT, turns its claims into typed fields, reads the identity from one of
 * them and asks the Cedar policy for the decision. ExtractWorkloadIdentityDocument first wraps the
 * request's text; AuthenticateAndExtractFields then picks the key set, verifies, extracts, reads
 * the identity and authorizes, stopping at the first failure. Failures of verification go through
 * mapJWTError, while the later steps carry their own codes. The keys come either from a set fixed
 * at construction or from a live cache asked again at each call; an authenticator holds one of the
 * two, not both.
 */
#include "token-issuer/authenticator/jwt/authenticator.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <vector>

#include "platform/core/json_kind.h"
#include "platform/core/json_reader.h"
#include "platform/core/time_text.h"
#include "platform/jose/status.h"
#include "token-issuer/authenticator/cedar/cedar.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::jwt {
namespace {

namespace ec = tokenissuer::errors;
using tokenissuer::models::AuthFields;
using tokenissuer::models::WorkloadAuthDetails;

constexpr std::string_view kCredentialType = "jwt";
constexpr const char* kComponent = "JWTAuthenticator";

using json::KindName;

// The largest size_t, so it cannot be mistaken for the index of a member.
constexpr std::size_t kLaterPlace = static_cast<std::size_t>(-1);
// Claim sets up to this size (every token a provider issues) are scanned in
// place, without allocating; larger ones are sorted once.
constexpr std::size_t kScanLimit = 32;

// For each member at its name's first place, the index of the name's last
// member (its value counts, as the verifier read it); kLaterPlace for the
// other places. `last` has one slot per member. Claims of many names cost
// no search of the earlier ones per name.
void LastOfEachName(std::span<const json::Member> members, std::span<std::size_t> last) {
  if (members.size() <= kScanLimit) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      last[i] = i;
      // Earlier members already marked kLaterPlace are passed over, so a name is compared with
      // first places only. Keys r, x, r give last = {0, 1}, then i = 2 matches j = 0 and the
      // result is {2, 1, kLaterPlace}.
      for (std::size_t j = 0; j < i; ++j) {
        if (last[j] != kLaterPlace && members[j].key == members[i].key) {
          last[j] = i;
          last[i] = kLaterPlace;
          break;
        }
      }
    }
    return;
  }
  std::vector<std::pair<std::string_view, std::size_t>> by_name;
  by_name.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) by_name.emplace_back(members[i].key, i);
  // Pairs sort by name and then by index, so within a run of equal names the front holds the first
  // place and the back the last one. Keys r, x, r become (r,0), (r,2), (x,1), which yields last[0]
  // = 2 and last[1] = 1.
  std::sort(by_name.begin(), by_name.end());
  // The loop below writes first places only, so the other slots must hold the marker beforehand; a
  // zero left there would read as member 0.
  std::fill(last.begin(), last.end(), kLaterPlace);
  for (std::size_t first = 0; first < by_name.size();) {
    std::size_t end = first + 1;
    while (end < by_name.size() && by_name[end].first == by_name[first].first) ++end;
    last[by_name[first].second] = by_name[end - 1].second;
    first = end;
  }
}

// A NumericDate read exactly from its decimal text ("1800000060.25"), so
// that a fraction is not blurred by binary floating point; nullopt for
// other forms (exponents), which the verifier's reading then gives.
std::optional<TimePoint> ExactNumericDate(const json::Value& v) {
  const std::string& text = v.NumberText();
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  std::size_t dot = digits.find('.');
  // Without a dot, find returns npos and substr takes the whole text.
  std::string_view whole = digits.substr(0, dot);
  std::string_view frac =
      dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
  auto all_digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Ten digits fit an int64, which is why the from_chars result below needs no check. An exponent
  // fails the digit test in either part: "1e3" in the whole, "1.5e3" in the fraction. An empty
  // fraction passes and counts as zero.
  if (whole.empty() || whole.size() > 10 || !all_digits(whole) || !all_digits(frac)) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  // An int64 of nanoseconds ends near 9.22 billion seconds; stopping at 9 billion leaves room for
  // the fraction added below.
  if (seconds > 9'000'000'000) return std::nullopt;  // beyond the nanosecond range
  // The first nine digits of the fraction, as nanoseconds.
  std::int64_t nanos = 0;
  // Short fractions are padded with zeros and digits after the ninth are dropped: "25" becomes
  // 250000000.
  for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  Duration d = std::chrono::seconds(seconds) + Duration(nanos);
  // The sign is applied to the sum, so "-1.25" is 1.25 seconds before the epoch, not 0.75.
  return TimePoint(negative ? -d : d);
}

}  // namespace

Error mapJWTError(const Error& err) {
  using jose::JoseStatus;
  // The status is found even inside a wrapping error, which matters because authenticate wraps
  // what VerifyJwt returns in kInvalidToken.
  if (auto status = jose::StatusOf(err)) {
    switch (jose::KindOf(*status)) {
      case jose::FailureKind::kValidation:
        switch (*status) {
          case JoseStatus::kJwtExpired:
            return ec::kTokenExpired;
          case JoseStatus::kJwtNotYetValid:
            return ec::kTokenNotYetValid;
          case JoseStatus::kJwtIssuedInFuture:
            return ec::kInvalidIssuedAt;
          case JoseStatus::kJwtMissingRequiredClaim:
            return ec::kRequiredClaimMissing;
          default:
            return ec::kInvalidToken;
        }
      case jose::FailureKind::kVerification:
        // An unknown key id keeps a code of its own; the other verification failures share one,
        // without their text.
        return *status == JoseStatus::kJwksKidNotFound ? ec::kSigningKeyNotFound
                                                       : ec::kInvalidTokenSignature;
      default:
        break;
    }
  }
  // Reached without a JOSE status or with one of another kind. The message may already begin with
  // the prefix added by authenticate, so the prefix can show twice.
  return ec::kInvalidToken.With(err.Message());
}

Authenticator::Option Authenticator::WithClock(const Clock* clock) {
  // A null clock selects the system clock, so clock_ is never null. Only the pointer is kept: the
  // clock must outlive the authenticator.
  return [clock](Authenticator& a) { a.clock_ = clock != nullptr ? clock : &SystemClock(); };
}

Authenticator::Option Authenticator::WithLogger(logging::Logger logger) {
  return [logger = std::move(logger)](Authenticator& a) {
    a.set_logger(logger.With({logging::ComponentAttr(kComponent)}));
  };
}

logging::Logger Authenticator::NewLogger() {
  return logging::GetLogger().With({logging::ComponentAttr(kComponent)});
}

Authenticator::Authenticator(ConnectionConfig config, std::shared_ptr<const jose::JwkSet> key_set,
                             logging::Logger l)
    : ConnectionAuthenticator(std::move(config), std::move(l)),
      cachedSet_(std::move(key_set)),
      clock_(&SystemClock()) {}

Result<std::unique_ptr<Authenticator>> Authenticator::NewAuthenticator(
    const Context&, std::shared_ptr<const jose::JwkSet> key_set, ConnectionConfig config,
    std::vector<Option> options) {
  // This logger serves until an option such as WithLogger replaces it; options run only once the
  // configuration has passed its checks.
  auto a = NewAuthenticator(std::move(key_set), std::move(config), NewLogger());
  if (!a) return a;
  for (auto& option : options) option(**a);
  return a;
}

Result<std::unique_ptr<Authenticator>> Authenticator::NewAuthenticator(
    std::shared_ptr<const jose::JwkSet> key_set, ConnectionConfig config, logging::Logger logger) {
  // The null check must stay first, since the claim check below dereferences config.
  if (!config) return Failf("invalid configuration: missing workload connection config");
  if (!key_set) return Failf("invalid configuration: missing JWKS key set");
  if (config->WorkloadIdentityClaim.empty()) {
    return Failf("invalid configuration: missing workload identity claim");
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Authenticator>(
      new Authenticator(std::move(config), std::move(key_set), std::move(logger)));
}

Result<std::unique_ptr<Authenticator>> Authenticator::NewAuthenticator(
    const Context& ctx, const jwks::CachedSet& key_set, ConnectionConfig config,
    std::vector<Option> options) {
  // Keeps the set that is current at this moment; NewLiveAuthenticator is the form that asks the
  // cache again.
  return NewAuthenticator(ctx, key_set.Current(), std::move(config), std::move(options));
}

Result<std::unique_ptr<Authenticator>> Authenticator::NewLiveAuthenticator(jwks::CachedSet live_set,
                                                                           ConnectionConfig config,
                                                                           logging::Logger logger) {
  // Building with the current set runs the shared checks, including the one for a set not fetched
  // yet. That set is then dropped and the live handle takes its place, which later calls recognize
  // by liveSet_ being filled.
  auto a = NewAuthenticator(live_set.Current(), std::move(config), std::move(logger));
  if (!a) return a;
  (*a)->cachedSet_.reset();
  (*a)->liveSet_.emplace(std::move(live_set));
  return a;
}

bool Authenticator::KeySetReady() const {
  return !liveSet_ || (liveSet_->Registered() && liveSet_->Current() != nullptr);
}

Result<IdentityDocument> Authenticator::ExtractWorkloadIdentityDocument(
    const Context&, const tokenissuer::api::models::IssueRequest& request) {
  if (!CredentialTypeIs(request.credential_type, kCredentialType)) {
    return Fail(ec::kCredentialTypeMismatch);
  }
  // Only an absent text is refused here; an empty one is passed on and fails verification.
  if (!request.jwt) return Fail(ec::kMissingJWTCredential);
  return IdentityDocument(JWTDocument{&*request.jwt});
}

Result<jose::Jwt> Authenticator::authenticate(const Context&, std::string_view text,
                                              const jose::JwkSet& keys) const {
  jose::JwtValidation times;
  times.clock = clock_;
  auto token = jose::VerifyJwt(text, keys, times, jose::KeySelection::kByKeyId);
  if (!token) return Fail(ec::kInvalidToken.Wrap(token.error()));

  // VerifyJwt checked the times; then the identity claim, as ValidateJwt with
  // it in required_claims would, without a list of one made for every request.
  if (auto s = jose::RequireClaim(*token, config().WorkloadIdentityClaim); !s) {
    return Fail(s.error());
  }
  return token;
}

Result<AuthFields> Authenticator::extractFields(const Context& ctx, const jose::Jwt& token) const {
  const json::Value* claims = &token.Claims();

  AuthFields fields;
  // Each name is handled once, where it first appears, with its last value.
  const std::vector<json::Member>& members = claims->Members();
  // Left uninitialized on purpose: LastOfEachName writes a slot for each member, and no slot
  // beyond them is read.
  std::array<std::size_t, kScanLimit> small_last;
  std::vector<std::size_t> large_last;
  // std::min keeps first() within the array for larger claim sets, whose span is then pointed at
  // the vector instead.
  std::span<std::size_t> last = std::span(small_last).first(std::min(members.size(), kScanLimit));
  if (members.size() > kScanLimit) {
    large_last.resize(members.size());
    last = large_last;
  }
  LastOfEachName(members, last);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (last[i] == kLaterPlace) continue;
    const std::string& name = members[i].key;
    const json::Value& value = members[last[i]].value;
    if (value.IsNull()) {
      logger().WarnContext(ctx, "field not found in token, cannot extract", {{"wantedKey", name}});
      continue;
    }
    // A single audience becomes a list of one, so that readers of the field meet the same shape as
    // with several.
    if (name == "aud") {
      if (value.IsString()) {
        fields.emplace(name, json::Value::Array({value}));
      } else {
        fields.emplace(name, value);
      }
    } else if (name == "exp" || name == "nbf" || name == "iat") {
      // The exact reading comes first; the verifier's own value is the fallback for forms such as
      // exponents.
      std::optional<TimePoint> t = ExactNumericDate(value);
      if (!t) {
        t = name == "exp" ? token.Expiry() : name == "nbf" ? token.NotBefore() : token.IssuedAt();
      }
      if (!t) {
        logger().WarnContext(ctx, "field not found in token, cannot extract",
                             {{"wantedKey", name}});
        continue;
      }
      // 1800000060.25 becomes "2027-01-15T08:01:00.25Z".
      fields.emplace(name, json::Value::String(text::FormatRFC3339(*t, /*with_fraction=*/true)));
    } else {
      fields.emplace(name, value);
    }
  }

  const std::string& claim = config().WorkloadIdentityClaim;
  // Catches a null identity claim, which the loop above skipped. The caller wraps this error, so
  // its outer code is that of an invalid token.
  if (!fields.contains(claim)) {
    logger().WarnContext(ctx, "workload identity claim not found in identity JWT",
                         {{"wantedClaim", claim}});
    return Fail(
        ec::kRequiredClaimMissing.With(fmt::format("{} needed for workload identity", claim)));
  }
  return fields;
}

Result<std::string> Authenticator::getIdentity(const AuthFields& fields) const {
  const std::string& claim = config().WorkloadIdentityClaim;
  if (claim.empty()) return Failf("invalid configuration: missing workload identity claim");
  auto it = fields.find(claim);
  if (it == fields.end()) {
    return Fail(
        ec::kInvalidWorkloadIdentity.With(fmt::format("identity claim '{}' missing", claim)));
  }
  const json::Value& value = it->second;
  // Null is let through here so that it is reported as empty below, not as a wrong type.
  if (!value.IsNull() && !value.IsString()) {
    return Fail(ec::kInvalidWorkloadIdentity.With(
        fmt::format("identity claim '{}' must be string (got {})", claim, KindName(value))));
  }
  if (value.IsNull() || value.AsString().empty()) {
    return Fail(ec::kInvalidWorkloadIdentity.With(fmt::format("identity claim '{}' empty", claim)));
  }
  return value.AsString();
}

Result<WorkloadAuthDetails> Authenticator::AuthenticateAndExtractFields(
    const Context& ctx, const IdentityDocument& document) {
  // The pointer form of any_cast yields null for a document of another kind instead of throwing.
  const auto* doc = std::any_cast<JWTDocument>(&document);
  if (doc == nullptr || doc->jwt == nullptr) return Fail(ec::kInvalidToken);

  // A live set is read as it stands now; the copy counts on this thread's
  // own block. It is never null once the resolver handed this out.
  std::shared_ptr<const jose::JwkSet> live;
  const jose::JwkSet* keys = cachedSet_.get();
  if (liveSet_) {
    // The local shared_ptr keeps this set alive until the call returns, even if the cache moves to
    // a newer one meanwhile; keys is only a raw pointer into it.
    live = liveSet_->Current();
    keys = live.get();
  }
  if (keys == nullptr) return Fail(ec::kSigningKeyNotFound);

  auto token = authenticate(ctx, *doc->jwt, *keys);
  if (!token) return Fail(mapJWTError(token.error()));

  auto fields = extractFields(ctx, *token);
  if (!fields) return Fail(ec::kInvalidToken.Wrap(fields.error()));

  auto identity = getIdentity(*fields);
  if (!identity) return Fail(identity.error());

  // The policy reads the identity and the fields, so both are moved into the result only
  // afterwards.
  if (auto allowed = Authorize(ctx, *identity, *fields, cedar::JWTClaimKinds()); !allowed) {
    return Fail(allowed.error());
  }
  WorkloadAuthDetails details;
  details.fields = std::move(*fields);
  details.identity = std::move(*identity);
  return details;
}

}  // namespace brenvix::authenticator::jwt

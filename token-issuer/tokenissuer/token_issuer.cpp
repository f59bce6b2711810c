/*
 * Turns a workload's proof of identity into a signed access token. A request gets its own
 * authenticator from the resolver, which extracts an identity document from the body and then
 * authenticates it into an identity and extra fields. Those details, the connection's
 * configuration and one clock reading are written straight into a JSON payload, which is signed
 * with the process's private key. A call that would have to wait ends the attempt with a
 * would-block error, passed up unchanged so that the request can run again; other failures become
 * API error responses.
 */
#include "token-issuer/tokenissuer/token_issuer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

#include "platform/core/blocking.h"
#include "platform/core/json_kind.h"
#include "platform/core/json_writer.h"
#include "platform/core/uuid.h"
#include "platform/httpclient/httpclient.h"
#include "platform/jose/jws.h"
#include "token-issuer/api/models/issue_error.h"
#include "token-issuer/errors/errors.h"
#include "token-issuer/signer/signer.h"

namespace brenvix::tokenissuer {
namespace {

namespace errs = tokenissuer::errors;

// Claims a workload's own fields may never set.
constexpr std::array<std::string_view, 7> kReservedClaims = {"aud", "jti", "iss", "nbf",
                                                             "iat", "exp", "sub"};

// Adapts the key holder's interface to this namespace's interface of the same name. Both getters
// hand out references to the holder's own keys, with no copy made here.
class KeyHolderSigner : public Signer {
 public:
  explicit KeyHolderSigner(std::shared_ptr<const signer::Signer> keys) : keys_(std::move(keys)) {}
  const jose::Jwk& PrivateKey() const override { return keys_->PrivateKey(); }
  const jose::Jwk& PublicKey() const override { return keys_->PublicKey(); }

 private:
  // Shared ownership keeps the key holder alive for as long as a token signer refers to its keys.
  std::shared_ptr<const signer::Signer> keys_;
};

// Rounds down to whole seconds, so 1000.9 gives 1000, and a time before the epoch goes to the
// earlier second rather than towards zero.
std::int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Claim types are named as JSON Schema names them.
std::string_view ClaimTypeName(const json::Value& v) {
  return v.kind() == json::Value::Kind::kBool ? "boolean" : json::KindName(v);
}

// Matches the prefix without regard to ASCII case, so "Brenvix.cid" counts as well as
// "brenvix.cid". The dot is part of the prefix: "brenvix" alone or "brenvixcid" does not match.
bool StartsWithBrenvix(std::string_view name) {
  constexpr std::string_view kPrefix = "brenvix.";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

// The holder must not be null: nothing is checked here, and it is first dereferenced when a key is
// asked for.
std::shared_ptr<const Signer> SignerOf(std::shared_ptr<const signer::Signer> keys) {
  return std::make_shared<KeyHolderSigner>(std::move(keys));
}

std::string Subject(std::string_view team_name, std::string_view connection_name,
                    std::string_view identity) {
  std::string out = "bvx://";
  // The extra 8 bytes cover the two slashes and a few escapes; a longer result only costs another
  // allocation.
  out.reserve(out.size() + team_name.size() + connection_name.size() + identity.size() + 8);
  httpclient::AppendPathEscaped(out, team_name);
  out += '/';
  httpclient::AppendPathEscaped(out, connection_name);
  out += '/';
  httpclient::AppendPathEscaped(out, identity);
  return out;
}

// Missing options fall back to the global logger and the system clock. The clock is held as a
// plain pointer, so one supplied by the caller must outlive the issuer.
TokenIssuer::TokenIssuer(std::string issuer_id, std::shared_ptr<const Signer> signer,
                         std::shared_ptr<AuthenticatorResolver> resolver,
                         TokenIssuerOptions options)
    : issuer_id_(std::move(issuer_id)),
      signer_(std::move(signer)),
      resolver_(std::move(resolver)),
      l_(options.logger.value_or(logging::GetLogger())
             .With({logging::ComponentAttr("TokenIssuer")})),
      audience_(std::move(options.audience)),
      clock_(options.clock ? options.clock : &SystemClock()) {}

std::shared_ptr<TokenIssuer> NewTokenIssuer(std::string issuer_id,
                                            std::shared_ptr<const Signer> signer,
                                            std::shared_ptr<AuthenticatorResolver> resolver,
                                            TokenIssuerOptions options) {
  return std::make_shared<TokenIssuer>(std::move(issuer_id), std::move(signer), std::move(resolver),
                                       std::move(options));
}

Result<api::server::IssueBVXTokenResponsePtr> TokenIssuer::IssueBVXToken(
    const Context& ctx, const api::server::IssueBVXTokenRequestObject& request) {
  Result<std::string> token =
      issue(ctx, request.TeamName, request.ConnectionName, request.Body.get());
  if (!token) {
    // Would-block is the one failure returned as a failed Result, because it is not an answer for
    // the client. The others come back as a successful Result holding an error response.
    if (IsWouldBlock(token.error())) return Fail(token.error());
    return std::make_unique<api::models::IssueBVXTokenError>(
        api::models::ToIssueBVXTokenAPI(token.error()));
  }
  auto ok = std::make_unique<api::server::IssueBVXToken200JSONResponse>();
  ok->Body.token = std::move(*token);
  if (const std::string* id = ctx.ValueAs<std::string>(logging::kRequestIDKey)) {
    ok->Headers.RequestId = *id;
  }
  return ok;
}

Result<std::string> TokenIssuer::issue(const Context& ctx, std::string_view team_name,
                                       std::string_view connection_name,
                                       const api::models::IssueRequest* body) const {
  if (!body) return Failf("invalid request: missing body");

  auto auth =
      resolver_
          ? resolver_->GetWorkloadAuthenticator(ctx, team_name, connection_name)
          : Result<authenticator::RequestAuthenticator>(Fail(Error("no authenticator resolver")));
  // A successful result can still hold an empty authenticator. Making it a failure here sends it
  // down the same path as a failed lookup, before anything dereferences it.
  if (auth && !*auth) auth = Fail(Error("resolver returned no authenticator"));
  // Neither failure nor answer: the request runs again where it may wait.
  if (!auth && IsWouldBlock(auth.error())) return Fail(ErrWouldBlock());
  if (!auth) {
    l_.ErrorContext(ctx, "failed to get or create workload authenticator with factory",
                    {{"error", auth.error().Message()}});
    // Whatever went wrong, the caller learns only that the connection was
    // not found; the cause goes to the log line above.
    return Fail(errs::kWorkloadConnectionNotFound.With(auth.error().Message()));
  }
  authenticator::RequestAuthenticator& a = *auth;

  auto doc = a.ExtractWorkloadIdentityDocument(ctx, *body);
  // Tested ahead of the logging branch, so an attempt that will be repeated is not logged as a
  // failure.
  if (!doc && IsWouldBlock(doc.error())) return Fail(ErrWouldBlock());
  if (!doc) {
    l_.DebugContext(ctx, "cannot extract identity doc", {{"error", doc.error().Message()}});
    return Fail(doc.error());
  }

  auto details = a.AuthenticateAndExtractFields(ctx, *doc);
  if (!details && IsWouldBlock(details.error())) return Fail(ErrWouldBlock());
  if (!details) {
    auto code = errs::FindInternalCode(details.error());
    // A failure carrying an internal code with status 400 is logged at debug level; other
    // statuses, and errors with no code at all, are logged as errors.
    logging::Level level =
        code && code->Status() == 400 ? logging::Level::kDebug : logging::Level::kError;
    l_.Log(ctx, level, "cannot authenticate identity document and extract identity",
           {{"error", details.error().Message()}});
    return Fail(details.error());
  }

  const authenticator::ConnectionConfig& config = a.GetConfig();
  // The header prepared with the connection's authenticator, or one
  // written for this token from the authenticator's proof.
  std::optional<models::TokenHeader> own_header;
  const models::TokenHeader* header = a.TokenHeader();
  // The pointer refers to the value inside own_header, which is declared outside this branch so
  // that it lives until the token is signed.
  if (header == nullptr) header = &own_header.emplace(a.JWKProof());
  if (!config) {
    Error err("authenticator has no connection configuration");
    l_.ErrorContext(ctx, "cannot create BVXAT", {{"error", err.Message()}});
    return Fail(err);
  }
  auto token = createAccessToken(ctx, team_name, body->role_hint, *config, *header, *details);
  if (!token) {
    l_.ErrorContext(ctx, "cannot create BVXAT", {{"error", token.error().Message()}});
    return Fail(token.error());
  }
  return token;
}

Result<std::string> TokenIssuer::createAccessToken(
    const Context& ctx, std::string_view team_name, const std::optional<std::string>& role_hint,
    const xrm::WorkloadConnectionBecomeIssuerResponse& config, const models::TokenHeader& header,
    const models::WorkloadAuthDetails& details) const {
  // A lifetime beyond what the clock arithmetic can hold is clamped rather
  // than left to overflow.
  std::int64_t ttl =
      std::clamp<std::int64_t>(config.TokenTtlInSeconds, -kMaxTokenTTLSeconds, kMaxTokenTTLSeconds);

  const std::string& identity = details.GetIdentity();
  // Stops before the subject is built, so no token carries a subject whose identity part is empty.
  if (identity.empty()) return Fail(errs::kInvalidWorkloadIdentity.AsError());
  std::string subject = Subject(team_name, config.Name, identity);

  // The workload's own string fields, under the names they take in the
  // token, in ascending byte order; where two end up with one name (a
  // renamed "brenvix." field and one already named "x-brenvix."), the later
  // field wins, as it always has.
  struct WorkloadField {
    std::string_view name;
    std::string_view value;
  };
  // The entries are views into the fields of details or into renamed, so both must stay unchanged
  // until the payload is written.
  std::vector<WorkloadField> workload_fields;
  std::vector<std::string> renamed;  // storage of the "x-" names; reserved once, never moved
  for (const auto& [name, value] : details.GetFields()) {
    // The comparison is exact and case-sensitive: "sub" is dropped without a log line, while "Sub"
    // goes on as an ordinary field.
    if (std::find(kReservedClaims.begin(), kReservedClaims.end(), name) != kReservedClaims.end()) {
      continue;
    }
    // A field that is not a string is left out and the token is still issued. The log line gives
    // its name and type but not its value.
    if (!value.IsString()) {
      l_.DebugContext(ctx, "custom claims excluded from BVXAT - unsupported type",
                      {{"teamName", std::string(team_name)},
                       {"wlConnName", config.Name},
                       {"claimKey", name},
                       {"claimType", std::string(ClaimTypeName(value))}});
      continue;
    }
    if (workload_fields.empty()) workload_fields.reserve(details.GetFields().size());
    std::string_view key = name;
    if (StartsWithBrenvix(name)) {
      // Room for as many names as there are fields means the vector never grows. Growth would move
      // the strings, and a short string may keep its characters inside the object, leaving earlier
      // views dangling.
      if (renamed.empty()) renamed.reserve(details.GetFields().size());
      key = renamed.emplace_back("x-" + name);
    }
    workload_fields.push_back({key, value.AsString()});
  }
  // The sort must be stable: equal names keep the order in which the fields were read, which the
  // removal below relies on to find the later one.
  std::stable_sort(workload_fields.begin(), workload_fields.end(),
                   [](const WorkloadField& a, const WorkloadField& b) { return a.name < b.name; });
  // Of a run of equal names the last stays.
  auto last_of_each =
      std::unique(workload_fields.rbegin(), workload_fields.rend(),
                  [](const WorkloadField& a, const WorkloadField& b) { return a.name == b.name; });
  // Running unique backwards keeps the last of each run and packs the survivors at the back, so
  // the leftovers to erase are at the front. With a=1, b=1, b=2 the vector ends in a=1, b=2,
  // base() points at index 1, and index 0 is erased.
  workload_fields.erase(workload_fields.begin(), last_of_each.base());

  // Members in ascending byte order of their names, as the token is written,
  // in the system writer's compact form; the fixed names need no escaping,
  // so they go in already quoted.
  std::string payload;
  payload.reserve(512);
  auto text = [&payload](std::string_view quoted_name, std::string_view value) {
    payload += quoted_name;
    json::AppendQuoted(payload, value);
  };
  // An int64 takes at most 20 characters with its sign, so the 24-byte buffer always suffices and
  // the conversion's error code needs no check.
  auto number = [&payload](std::string_view quoted_name, std::int64_t value) {
    payload += quoted_name;
    char digits[24];
    payload.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  // Only this first member lacks a leading comma; the later ones bring their own, which lets
  // optional members drop out cleanly. A new member has to be inserted at its sorted place.
  payload += R"({"aud":[)";
  json::AppendQuoted(payload, audience_);
  payload += ']';
  text(R"(,"brenvix.cid":)", config.WorkloadConnectionId);
  text(R"(,"brenvix.cn":)", config.Name);
  // An absent hint and an empty one are treated alike: the member is omitted.
  if (role_hint && !role_hint->empty()) text(R"(,"brenvix.rh":)", *role_hint);
  text(R"(,"brenvix.tid":)", config.TeamId);
  text(R"(,"brenvix.tn":)", team_name);
  if (!workload_fields.empty()) {
    // Workload fields sit in an object of their own, so their names cannot clash with the token's
    // top-level members.
    payload += R"(,"brenvix.wl":{)";
    for (std::size_t i = 0; i < workload_fields.size(); ++i) {
      if (i > 0) payload += ',';
      json::AppendQuoted(payload, workload_fields[i].name);
      payload += ':';
      json::AppendQuoted(payload, workload_fields[i].value);
    }
    payload += '}';
  }
  // One reading of the clock for the three times, so that they agree.
  const std::int64_t now = UnixSeconds(clock_->Now());
  // With now at 1000 and a lifetime of 300, exp is 1300, iat is 1000 and nbf is 940.
  number(R"(,"exp":)", now + ttl);
  number(R"(,"iat":)", now);
  text(R"(,"iss":)", issuer_id_);
  const std::array<char, 36> jti = NewUUIDChars();
  // The array holds exactly 36 characters with no terminator, so the length is passed explicitly.
  text(R"(,"jti":)", std::string_view(jti.data(), jti.size()));
  // Dating the start a minute back lets a verifier whose clock runs up to 60 seconds behind accept
  // a fresh token.
  number(R"(,"nbf":)", now - 60);
  text(R"(,"sub":)", subject);
  payload += '}';

  if (!signer_) return Failf("sign BVXAT: no signer");
  // Uses the header's prepared signing form when it has one, otherwise its JSON text; the payload
  // and key are the same either way.
  auto token = header.Signing() != nullptr
                   ? jose::SignEdDSA(*header.Signing(), payload, signer_->PrivateKey())
                   : jose::SignEdDSA(header.Json(), payload, signer_->PrivateKey());
  if (!token) return Fail(Error::Wrap("sign BVXAT", token.error()));
  return std::move(*token);
}

}  // namespace brenvix::tokenissuer

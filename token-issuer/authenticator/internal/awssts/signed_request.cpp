/*
 * Checks a GetCallerIdentity request that a workload has signed for AWS STS, and rebuilds it for
 * sending. NewSignedRequest merges the headers under canonical names, constructs the object and
 * runs Validate, handing the object out only if every check passes. Validate goes from method,
 * headers and body to the Authorization header, the signed headers, the date and the host, and
 * stores the parsed scope and time last. HTTPRequest relies on those stored values and forwards
 * the signed headers, leaving out Host and Content-Length. The signature is checked here for its
 * form; whether it is correct is for STS to decide.
 */
#include "token-issuer/authenticator/internal/awssts/signed_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <set>

#include "platform/core/text.h"
#include "token-issuer/authenticator/internal/awssts/errors.h"
#include "token-issuer/authenticator/internal/awssts/httputil.h"
#include "token-issuer/authenticator/internal/awssts/patterns.h"

namespace brenvix::authenticator::awssts {
namespace {

constexpr std::string_view kScheme = "AWS4-HMAC-SHA256";
// Used for the error text alone. ValidateBody compares against its own decoded form, so a change
// has to be made in both places.
constexpr std::string_view kExpectedBody = "Action=GetCallerIdentity&Version=2011-06-15";
// First() reads just the front value, while HTTPRequest forwards every value of a signed header. A
// second value of one of these would therefore be sent without having been checked.
constexpr std::array<std::string_view, 7> kSingleValued = {
    "Host",         "Authorization",  "X-Amz-Date", "X-Amz-Security-Token",
    "Content-Type", "Content-Length", "Accept"};
constexpr std::array<std::string_view, 2> kMustBeSigned = {"Host", "X-Amz-Date"};
// The types that the response decoder can read: the two XML types go to its XML branch and
// everything else is read as JSON.
constexpr std::array<std::string_view, 3> kAcceptTypes = {"application/json", "text/xml",
                                                          "application/xml"};

Error Malformed(std::string_view detail) { return Failure(ErrMalformedSignedRequest(), detail); }

// A real signer signs a handful of headers (host, date, token, content
// type and a few of its own); twice what any SDK signs leaves room for a
// workload's custom ones, and bounds what one request makes the service
// check and forward to STS.
constexpr std::size_t kMaxSignedHeaders = 32;

// A name as the front ends that read `_` in a name as `-` see it.
std::string Dashed(std::string_view lower_name) {
  std::string dashed(lower_name);
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  return dashed;
}

// Headers about the connection and the message's framing (hop-by-hop and
// framing headers, proxy credentials): the service frames what it sends to
// STS itself on a pooled connection, so a workload may not sign them. Some
// front ends read `_` in a name as `-`, so a name is judged in that reading
// too.
bool IsConnectionHeader(std::string_view lower_name) {
  constexpr std::array<std::string_view, 6> kNames = {"connection", "keep-alive",        "te",
                                                      "trailer",    "transfer-encoding", "upgrade"};
  // "transfer_encoding" becomes "transfer-encoding" and is found in the list;
  // "proxy-authorization" is caught by its prefix.
  std::string dashed = Dashed(lower_name);
  return std::find(kNames.begin(), kNames.end(), dashed) != kNames.end() ||
         dashed.starts_with("proxy-");
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Yields at least one piece, and keeps empty ones: "" gives one empty piece and "a;;b" gives
// three. An empty name in SignedHeaders thus survives until the header checks, which refuse it.
// The pieces are views into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// The parsed credential scope and header list. ParseAuthorization refuses upper case in
// SignedHeaders, so the names are stored in lower case, which IsSigned depends on.
struct Authorization {
  std::string access_key_id;
  std::string date;
  std::string region;
  std::vector<std::string> signed_headers;

  bool IsSigned(std::string_view name) const {
    std::string l = ToLower(name);
    return std::find(signed_headers.begin(), signed_headers.end(), l) != signed_headers.end();
  }
};

// "20060102T150405Z" in UTC.
Result<TimePoint> ParseAmzDate(std::string_view v) {
  auto bad = [&](std::string_view why) {
    return Fail(
        Error(fmt::format("parsing time {} as \"20060102T150405Z\": {}", text::Quote(v), why)));
  };
  // The length test comes first because the two index reads and the substrings below rely on it.
  if (v.size() != 16 || v[8] != 'T' || v[15] != 'Z') return bad("cannot parse");
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    std::string_view d = v.substr(pos, len);
    // from_chars would accept a minus sign and stop early at a letter. Checking all digits first
    // rules out both and ensures that `out` is set.
    if (!std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::from_chars(d.data(), d.data() + d.size(), out);
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!num(0, 4, y) || !num(4, 2, mo) || !num(6, 2, d) || !num(9, 2, h) || !num(11, 2, mi) ||
      !num(13, 2, s)) {
    return bad("cannot parse");
  }
  // TimePoint counts nanoseconds in 64 bits, from 1677 to 2262: years
  // outside would overflow the conversion.
  if (y < 1678 || y > 2261) return bad("year out of range");
  if (mo < 1 || mo > 12) return bad("month out of range");
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // The calendar check covers month lengths and leap years, so 20230229 is refused and 20240229
  // passes.
  if (d < 1 || !ymd.ok()) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  // A leap second written as 60 is refused too.
  if (s > 59) return bad("second out of range");
  return TimePoint(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

}  // namespace

// Holds the request as received, with header names already canonical. `auth_` and `signed_at_`
// have default values until Validate succeeds, so no method that reads them may be used before
// that; NewSignedRequest keeps to this by returning the object after validation.
class SignedRequestImpl final : public SignedRequest {
 public:
  SignedRequestImpl(std::string method, HeaderMap headers, std::string body)
      : method_(std::move(method)), headers_(std::move(headers)), body_(std::move(body)) {}

  std::string Body() const override { return body_; }
  std::string GetAuthRegion() const override { return auth_.region; }
  HeaderMap Headers() const override { return headers_; }
  TimePoint SignedAt() const override { return signed_at_; }
  Result<OutboundRequest> HTTPRequest(const Context& ctx) const override;

  Status Validate();

 private:
  // The name may be given in any case. The pointer refers into `headers_`; null means the header
  // is absent, but a header that is present can still have an empty list of values.
  const std::vector<std::string>* Values(std::string_view name) const {
    auto it = headers_.find(CanonicalHeaderKey(name));
    return it == headers_.end() ? nullptr : &it->second;
  }
  // An absent header, an empty list and an empty value all come back as "", so callers cannot tell
  // them apart.
  std::string First(std::string_view name) const {
    const auto* v = Values(name);
    return v && !v->empty() ? v->front() : std::string();
  }
  std::string Host() const { return First("Host"); }

  Status ValidateHeaders() const;
  Status ValidateBody() const;
  Result<Authorization> ParseAuthorization() const;
  Status ValidateSignedHeaders(const Authorization& auth) const;
  Status ValidateForwardedHeaders(const Authorization& auth) const;

  std::string method_;
  HeaderMap headers_;
  std::string body_;
  Authorization auth_;
  TimePoint signed_at_{};
};

Status SignedRequestImpl::ValidateHeaders() const {
  for (std::string_view name : kSingleValued) {
    const auto* v = Values(name);
    if (v && v->size() > 1)
      return Fail(Malformed(fmt::format("header {} must have a single value", name)));
  }
  return {};
}

Status SignedRequestImpl::ValidateBody() const {
  // The decoded form is compared, so the order of the two fields does not matter, while a missing,
  // extra or repeated field does. HTTPRequest still sends the original bytes, because the
  // signature covers a hash of them.
  auto form = ParseForm(body_);
  if (!form)
    return Fail(Malformed(fmt::format("body is not form encoded: {}", form.error().Message())));
  const Form expected = {{"Action", {"GetCallerIdentity"}}, {"Version", {"2011-06-15"}}};
  if (*form != expected)
    return Fail(Malformed(fmt::format("body must be {}", text::Quote(kExpectedBody))));
  return {};
}

// Takes apart a value such as "AWS4-HMAC-SHA256 Credential=id/20240131/us-east-1/sts/aws4_request,
// SignedHeaders=host;x-amz-date, Signature=...". The parameters may come in any order. The date is
// copied without a check here; Validate compares it with X-Amz-Date.
Result<Authorization> SignedRequestImpl::ParseAuthorization() const {
  std::string value = First("Authorization");
  if (value.empty())
    return Fail(Failure(ErrBadSignedRequestStructure(), "authorization header missing"));
  std::size_t blank = value.find(' ');
  if (blank == std::string::npos || std::string_view(value).substr(0, blank) != kScheme) {
    return Fail(Malformed(fmt::format("authorization must use {}", kScheme)));
  }
  std::string_view rest = std::string_view(value).substr(blank + 1);
  std::map<std::string, std::string, std::less<>> params;
  for (std::string_view piece : Split(rest, ',')) {
    std::string_view p = text::TrimAsciiSpace(piece);
    // The split is at the first "=", so a value may itself contain that character.
    std::size_t eq = p.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Malformed(fmt::format("invalid authorization parameter {}", text::Quote(piece))));
    }
    std::string name(p.substr(0, eq));
    if (params.contains(name)) {
      return Fail(
          Malformed(fmt::format("duplicate authorization parameter {}", text::Quote(name))));
    }
    params.emplace(std::move(name), std::string(p.substr(eq + 1)));
  }
  auto param = [&](std::string_view name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  // `scope` holds views into this string, so it has to stay alive and unchanged until the parts
  // are copied into `auth`. A missing Credential is "", which splits into one piece and fails the
  // size test.
  std::string credential = param("Credential");
  std::vector<std::string_view> scope = Split(credential, '/');
  if (scope.size() != 5 || scope[4] != "aws4_request")
    return Fail(Malformed("invalid credential scope"));
  if (!MatchAccessKeyID(scope[0])) return Fail(Malformed("invalid access key id"));
  if (scope[3] != "sts")
    return Fail(Malformed(fmt::format("signed for service {}, want sts", text::Quote(scope[3]))));
  if (!MatchRegion(scope[2]))
    return Fail(Malformed(fmt::format("invalid region {}", text::Quote(scope[2]))));
  std::string signed_headers = param("SignedHeaders");
  std::string signature = param("Signature");
  if (signed_headers.empty() || signature.empty())
    return Fail(Malformed("missing SignedHeaders or Signature"));
  if (!MatchSignature(signature))
    return Fail(Malformed("Signature must be 64 lowercase hex characters"));
  if (signed_headers != ToLower(signed_headers))
    return Fail(Malformed("SignedHeaders must be lowercase"));
  // One more than the separators: "host;x-amz-date" has one ";" and counts as 2. Repeated names
  // count each time, and the limit is applied before a string is made per name.
  const std::size_t names = std::count(signed_headers.begin(), signed_headers.end(), ';') + 1;
  if (names > kMaxSignedHeaders) {
    return Fail(Malformed(
        fmt::format("SignedHeaders names {} headers, at most {}", names, kMaxSignedHeaders)));
  }
  Authorization auth{std::string(scope[0]), std::string(scope[1]), std::string(scope[2]), {}};
  for (std::string_view h : Split(signed_headers, ';')) auth.signed_headers.emplace_back(h);
  return auth;
}

Status SignedRequestImpl::ValidateSignedHeaders(const Authorization& auth) const {
  for (std::string_view name : kMustBeSigned) {
    if (!auth.IsSigned(name)) return Fail(Malformed(fmt::format("header {} must be signed", name)));
  }
  std::string token = First("X-Amz-Security-Token");
  // HTTPRequest forwards signed headers, so an unsigned token would not reach STS.
  if (!token.empty() && !auth.IsSigned("X-Amz-Security-Token")) {
    return Fail(Malformed("header X-Amz-Security-Token must be signed"));
  }
  // AWS gives temporary access key ids the prefix ASIA, and STS cannot accept such a key without
  // its session token.
  if (auth.access_key_id.starts_with("ASIA") && token.empty()) {
    return Fail(Malformed("temporary access key requires X-Amz-Security-Token"));
  }
  // A signed Accept has to be sent unchanged, so it must ask for one type that the decoder can
  // read; a list of types does not parse as a media type. An unsigned Accept is not forwarded and
  // needs no check.
  if (auth.IsSigned("accept")) {
    auto mt = ParseMediaType(First("Accept"));
    bool ok = mt && mt->params_ok &&
              std::find(kAcceptTypes.begin(), kAcceptTypes.end(), mt->type) != kAcceptTypes.end();
    if (!ok) {
      return Fail(Malformed(
          fmt::format("signed Accept must be one of [{}]", fmt::join(kAcceptTypes, " "))));
    }
  }
  for (const std::string& name : auth.signed_headers) {
    // May be signed without being present, because HTTPRequest does not copy it. If it is present,
    // Validate has already compared it with the body.
    if (name == "content-length") continue;
    const auto* v = Values(name);
    if (!v || v->empty()) return Fail(Malformed(fmt::format("signed header {} is missing", name)));
  }
  for (const std::string& name : auth.signed_headers) {
    if (IsConnectionHeader(name))
      return Fail(Malformed(fmt::format("signed header {} is not accepted", name)));
  }
  // What reaches STS: the headers the service writes itself, the two it
  // copies, then the signed ones. Two of them that are one name in the
  // `_`-as-`-` reading (X-Amz_Date beside X-Amz-Date) show a front end
  // that reads it so two values of one header, where the signature
  // vouched for each under its own name.
  std::map<std::string, std::string_view, std::less<>> sent;  // reading -> name
  for (std::string_view name :
       {"host", "content-length", "accept", "authorization", "content-type"}) {
    sent.emplace(std::string(name), name);
  }
  for (const std::string& name : auth.signed_headers) {
    // The key is the dashed reading and the value the name as written. "content-type" meets its
    // own entry and passes, as does a name listed twice; "content_type" lands on the same key
    // under a different name and is refused.
    auto [it, added] = sent.emplace(Dashed(name), name);
    if (!added && it->second != name) {
      return Fail(
          Malformed(fmt::format("signed header {} is not accepted beside {}", name, it->second)));
    }
  }
  return {};
}

Status SignedRequestImpl::ValidateForwardedHeaders(const Authorization& auth) const {
  std::vector<std::string_view> names(auth.signed_headers.begin(), auth.signed_headers.end());
  // HTTPRequest copies these two even when they are not signed, so they get the same check.
  names.push_back("Authorization");
  names.push_back("Content-Type");
  for (std::string_view name : names) {
    if (!ValidHeaderFieldName(name))
      return Fail(Malformed(fmt::format("invalid header name {}", text::Quote(name))));
    // A signed content-length may be absent here; there is then no value to check.
    if (const auto* vals = Values(name)) {
      for (const std::string& v : *vals) {
        if (!ValidHeaderFieldValue(v))
          return Fail(Malformed(fmt::format("invalid value for header {}", name)));
      }
    }
  }
  return {};
}

Status SignedRequestImpl::Validate() {
  if (method_ != "POST")
    return Fail(Malformed(fmt::format("method must be POST, got {}", text::Quote(method_))));
  // Must come before any use of First(), which would hide a second value.
  if (auto s = ValidateHeaders(); !s) return s;
  {
    auto mt = ParseMediaType(First("Content-Type"));
    if (!mt || !mt->params_ok || mt->type != "application/x-www-form-urlencoded") {
      return Fail(Malformed("content type must be application/x-www-form-urlencoded"));
    }
  }
  if (auto s = ValidateBody(); !s) return s;
  // Compares text, not numbers. The plain body has 43 bytes, so "43" passes and "043" does not; an
  // absent or empty header is accepted.
  if (std::string cl = First("Content-Length"); !cl.empty() && cl != std::to_string(body_.size())) {
    return Fail(Malformed(fmt::format("content length {} does not match body", cl)));
  }
  auto auth = ParseAuthorization();
  if (!auth) return Fail(auth.error());
  if (auto s = ValidateSignedHeaders(*auth); !s) return s;
  if (auto s = ValidateForwardedHeaders(*auth); !s) return s;
  auto at = ParseAmzDate(First("X-Amz-Date"));
  if (!at) return Fail(Malformed(fmt::format("invalid X-Amz-Date: {}", at.error().Message())));
  // The first eight characters are the UTC day, as in "20240131". Equality with it is also the one
  // check of the scope date's format.
  std::string day = FormatAmzDate(*at).substr(0, 8);
  if (day != auth->date) {
    return Fail(Malformed(
        fmt::format("credential date {} does not match X-Amz-Date", text::Quote(auth->date))));
  }
  if (auto s = ValidateHost(Host(), auth->region); !s) return s;
  // Stored after the last check, so a failed Validate leaves both members at their defaults.
  auth_ = std::move(*auth);
  signed_at_ = *at;
  return {};
}

Result<OutboundRequest> SignedRequestImpl::HTTPRequest(const Context& ctx) const {
  std::string host = Host();
  // The host goes into the URL as it is. One of these characters would end the host part early or
  // turn what stands before it into user information.
  if (!ValidHeaderFieldName(method_) || host.empty() ||
      host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    return Fail(Malformed(fmt::format("cannot build request for method {} and host {}",
                                      text::Quote(method_), text::Quote(host))));
  }
  OutboundRequest out{ctx, {}};
  httpclient::Request& r = out.request;
  r.method = method_;
  r.url = "https://" + host + "/";
  r.body = body_;
  // Each signed header once, where the list names it last: a name listed
  // again replaces what its earlier place put.
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  // Walks from the back so that the last mention of a name is kept, then the next loop reverses
  // again. For "host;a;b;a" this collects A and B, and the headers are added as B, then A.
  for (auto it = auth_.signed_headers.rbegin(); it != auth_.signed_headers.rend(); ++it) {
    std::string canon = CanonicalHeaderKey(*it);
    if (canon == "Host" || canon == "Content-Length" || seen.contains(canon)) continue;
    seen.insert(canon);
    names.push_back(std::move(canon));
  }
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (const auto* vals = Values(*name)) {
      for (const std::string& v : *vals) r.headers.Add(*name, v);
    }
  }
  r.headers.Set("Authorization", First("Authorization"));
  r.headers.Set("Content-Type", First("Content-Type"));
  // JSON is requested when the workload did not sign an Accept of its own; adding one does not
  // disturb the signature, which covers the signed headers.
  if (!auth_.IsSigned("accept")) r.headers.Set("Accept", "application/json");
  return out;
}

// Copies its input, so the arguments need not outlive the call. On failure the error from Validate
// is returned and the object is dropped.
Result<std::shared_ptr<const SignedRequest>> NewSignedRequest(
    std::string_view method, const std::map<std::string, std::vector<std::string>>& headers,
    std::string_view body) {
  HeaderMap canon;
  for (const auto& [name, values] : headers) {
    // Spellings such as "x-amz-date" and "X-Amz-Date" fall together here and their values are
    // joined. Validate can then see them as two values of one header and refuse them.
    auto& dst = canon[CanonicalHeaderKey(name)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  auto req =
      std::make_shared<SignedRequestImpl>(std::string(method), std::move(canon), std::string(body));
  if (auto s = req->Validate(); !s) return Fail(s.error());
  return std::shared_ptr<const SignedRequest>(std::move(req));
}

}  // namespace brenvix::authenticator::awssts

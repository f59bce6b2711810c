// Decoding of STS answers: XML (the STS default) or JSON, by content type.
#include <fmt/format.h>

#include <array>
#include <functional>
#include <pugixml.hpp>

#include "platform/core/json_reader.h"
#include "token-issuer/authenticator/internal/awssts/client.h"
#include "token-issuer/authenticator/internal/awssts/httputil.h"

namespace brenvix::authenticator::awssts {
namespace {

// IsThrottled compares these exactly, case included. The array size must equal the number of
// entries: a size that is too large would leave empty views at the end, and those would match the
// empty code that UnmarshalErrorResponse returns when an answer names none.
constexpr std::array<std::string_view, 14> kThrottlingCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
};
// Shares no entry with kThrottlingCodes, so a code falls under at most one of the two lists.
constexpr std::array<std::string_view, 2> kRetryableCodes = {"RequestTimeout",
                                                             "RequestTimeoutException"};

// Folds A to Z alone and compares other bytes as they are, so the result does not depend on the
// locale. The size check first lets the loop index both views with one counter.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ---- XML: element names matched exactly on their local part. ----

std::string_view LocalName(const pugi::xml_node& n) {
  // The view points into the document's own storage and is valid as long as the document is. With
  // "ns:Error" the colon is at 2 and the result is "Error"; a name without a colon comes back
  // whole.
  std::string_view name = n.name();
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The character data directly inside `n`.
std::string Text(const pugi::xml_node& n) {
  // Joins the pieces, because a CDATA section splits the text into several nodes: 12<![CDATA[34]]>
  // gives "1234". Text inside nested elements is not collected.
  std::string out;
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Calls `f` for every child element named `local`, in order.
void EachChild(const pugi::xml_node& n, std::string_view local,
               const std::function<void(const pugi::xml_node&)>& f) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) f(c);
  }
}

// The returned node is a handle into `doc`, which is why the caller supplies the document and must
// keep it alive while it uses the root.
Result<pugi::xml_node> XMLRoot(pugi::xml_document& doc, std::string_view body) {
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (!r)
    return Fail(Error(fmt::format("XML syntax error at offset {}: {}", r.offset, r.description())));
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail(Error("EOF"));
  return root;
}

// ---- JSON: member names matched without regard to case. ----

using Visit = std::function<Status(const json::Value&)>;

// Walks `v` (an object or null) and hands each member named like `key`, in
// document order, to `f`.
Status EachMember(const json::Value& v, std::string_view key, std::string_view where,
                  const Visit& f) {
  // Null counts as an object without members: `f` is not called and the result is success, so the
  // caller's output keeps its old value.
  if (v.IsNull()) return {};
  if (!v.IsObject())
    return Fail(Error(fmt::format("json: cannot unmarshal non-object into {}", where)));
  for (const json::Member& m : v.Members()) {
    // A key that occurs twice, or in two spellings such as "code" and "Code", reaches `f` each
    // time. With StringInto as the visitor the last string wins.
    if (!EqualFoldASCII(m.key, key)) continue;
    // The first failing visit ends the walk, and what earlier visits stored stays stored.
    if (auto s = f(m.value); !s) return s;
  }
  return {};
}

Status StringInto(const json::Value& v, std::string& out, std::string_view field) {
  // Null leaves `out` as it was instead of clearing it, so a null after a string for the same key
  // keeps the string.
  if (v.IsNull()) return {};
  if (!v.IsString())
    return Fail(Error(fmt::format("json: cannot unmarshal non-string into field {}", field)));
  out = v.AsString();
  return {};
}

}  // namespace

bool ErrorResponse::IsThrottled() const {
  for (std::string_view c : kThrottlingCodes) {
    if (c == code_) return true;
  }
  return false;
}

// A throttling code gives false here, so a caller that wants to retry on both kinds has to ask
// IsThrottled as well.
bool ErrorResponse::IsRetryable() const {
  for (std::string_view c : kRetryableCodes) {
    if (c == code_) return true;
  }
  return false;
}

// Ignores params_ok, so "text/xml; charset" still selects XML. A content type that does not parse
// at all gives false, and the two decoders below then read the body as JSON.
bool IsXMLContentType(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  return mt && (mt->type == "text/xml" || mt->type == "application/xml");
}

// Fields that the answer lacks stay empty and are not an error here: the JSON body {} yields an
// identity with three empty strings. Callers have to check the fields they rely on.
Result<CallerIdentity> UnmarshalCallerIdentity(std::string_view content_type,
                                               std::string_view body) {
  CallerIdentity id;
  if (IsXMLContentType(content_type)) {
    pugi::xml_document doc;
    auto root = XMLRoot(doc, body);
    if (!root) return Fail(root.error());
    // The root's own name is not compared; the search starts with its children. If an element
    // repeats, the later one overwrites the field.
    EachChild(*root, "GetCallerIdentityResult", [&](const pugi::xml_node& r) {
      EachChild(r, "Account", [&](const pugi::xml_node& n) { id.Account = Text(n); });
      EachChild(r, "Arn", [&](const pugi::xml_node& n) { id.Arn = Text(n); });
      EachChild(r, "UserId", [&](const pugi::xml_node& n) { id.UserID = Text(n); });
    });
    return id;
  }
  auto doc = json::ParseDocument(body);
  if (!doc) return Fail(doc.error());
  // JSON has one level more to walk than the XML branch, since the response wrapper is a member
  // here and the root element there.
  auto s = EachMember(
      *doc, "GetCallerIdentityResponse", "GetCallerIdentityResponse", [&](const json::Value& resp) {
        return EachMember(
            resp, "GetCallerIdentityResult", "GetCallerIdentityResult",
            [&](const json::Value& res) {
              if (res.IsNull()) return Status{};
              if (!res.IsObject())
                return Status(Fail(Error("json: cannot unmarshal non-object into CallerIdentity")));
              // One pass over the members, rather than one EachMember call per field, so that with
              // several wrongly typed fields the first in document order is the one reported.
              for (const json::Member& m : res.Members()) {
                std::string* dst = EqualFoldASCII(m.key, "Account")  ? &id.Account
                                   : EqualFoldASCII(m.key, "Arn")    ? &id.Arn
                                   : EqualFoldASCII(m.key, "UserId") ? &id.UserID
                                                                     : nullptr;
                // Unknown members are skipped whatever their type, so additions to the answer do
                // not break decoding.
                if (dst == nullptr) continue;
                if (auto st = StringInto(m.value, *dst, m.key); !st) return st;
              }
              return Status{};
            });
      });
  if (!s) return Fail(s.error());
  return id;
}

// Succeeds with an empty code when the body parses but holds no Error/Code. Such a response is
// neither throttled nor retryable; a body that does not parse is a failure instead.
Result<ErrorResponse> UnmarshalErrorResponse(std::string_view content_type, std::string_view body) {
  std::string code;
  if (IsXMLContentType(content_type)) {
    pugi::xml_document doc;
    auto root = XMLRoot(doc, body);
    if (!root) return Fail(root.error());
    EachChild(*root, "Error", [&](const pugi::xml_node& e) {
      EachChild(e, "Code", [&](const pugi::xml_node& n) { code = Text(n); });
    });
    return ErrorResponse(std::move(code));
  }
  auto doc = json::ParseDocument(body);
  if (!doc) return Fail(doc.error());
  // Expects {"Error": {"Code": "..."}}. Other members, such as a message, are passed over, and a
  // Code that is not a string fails the whole decode.
  auto s = EachMember(*doc, "Error", "ErrorResponse", [&](const json::Value& e) {
    return EachMember(e, "Code", "ErrorDetails",
                      [&](const json::Value& c) { return StringInto(c, code, "Code"); });
  });
  if (!s) return Fail(s.error());
  return ErrorResponse(std::move(code));
}

}  // namespace brenvix::authenticator::awssts

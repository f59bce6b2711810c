/*
 * Checks, writes and reads the issue request, and does the same for its answer apart from the
 * check. Reading parses the text and then fills a record through a table of member names and
 * setters. Decoding does not judge whether the credential fits its type; that is the job of
 * Validate, which has to be called separately. Optional members keep the difference between absent
 * and empty, which both the check and the writer depend on.
 */
#include "token-issuer/api/models/issue_request.h"

#include "platform/core/json_reader.h"
#include "platform/core/json_writer.h"
#include "token-issuer/api/models/error_code.h"
#include "token-issuer/api/models/wire_decode.h"

namespace brenvix::tokenissuer::api::models {
namespace {

void WriteSigned(json::Writer& w, const AWSSignedRequest& r) {
  w.BeginObject()
      .Key("body")
      .String(r.body)
      .Key("headers")
      .String(r.headers)
      .Key("method")
      .String(r.method)
      .EndObject();
}

Status DecodeSigned(const json::Value& v, const std::string& path, AWSSignedRequest& r) {
  const wire::Field fields[] = {
      {"body", [&](const json::Value& x,
                   const wire::FieldPath& p) { return wire::SetString(x, p, r.body); }},
      {"headers", [&](const json::Value& x,
                      const wire::FieldPath& p) { return wire::SetString(x, p, r.headers); }},
      {"method", [&](const json::Value& x,
                     const wire::FieldPath& p) { return wire::SetString(x, p, r.method); }},
  };
  return wire::DecodeObject(v, path, fields);
}

}  // namespace

// Only the credential named by credential_type is looked at. A request of type "jwt" that also
// carries an API key passes, as long as the JWT is there and not empty.
Status Validate(const IssueRequest* request) {
  if (request == nullptr) return Failf("request body is nil");
  const std::string& type = request->credential_type;
  if (type == kCredentialTypeJWT) {
    if (!request->jwt || request->jwt->empty()) {
      return Failf("missing JWT for credential type 'jwt'");
    }
    return {};
  }
  if (type == kCredentialTypeAPIKey) {
    if (!request->api_key || request->api_key->empty()) {
      return Failf("missing API key for credential type 'api_key'");
    }
    return {};
  }
  if (type == kCredentialTypeAWSIAM) {
    // Presence is enough at this point; the strings inside the record are not examined.
    if (!request->aws_signed_request) {
      return Failf("missing AWS signed request for credential type 'aws_iam'");
    }
    return {};
  }
  // This one failure carries an API code, 1003, so it can be told apart from the plain texts
  // above. An empty type ends up here too.
  return Fail(kUnknownCredentialType.AsError());
}

// The qualifier is needed: a bare Validate would find this member, which takes no argument, and
// hide the free function.
Status IssueRequest::Validate() const { return models::Validate(this); }

std::string ToJSON(const IssueRequest& r) {
  json::Writer w;
  w.BeginObject();
  // Tests for presence, not content, so a key set to "" is still written as "".
  if (r.api_key) w.Key("api_key").String(*r.api_key);
  if (r.aws_signed_request) {
    w.Key("aws_signed_request");
    WriteSigned(w, *r.aws_signed_request);
  }
  // Written in every case, even when empty. The members are in alphabetical order.
  w.Key("credential_type").String(r.credential_type);
  if (r.jwt) w.Key("jwt").String(*r.jwt);
  if (r.role_hint) w.Key("role_hint").String(*r.role_hint);
  w.EndObject();
  return std::move(w).str();
}

std::string ToJSON(const AWSSignedRequest& r) {
  json::Writer w;
  WriteSigned(w, r);
  return std::move(w).str();
}

std::string ToJSON(const IssueResponse& r) {
  // What json::Writer writes for this one member, in a string sized once
  // for the long token (and the line feed an operation answer adds).
  constexpr std::string_view kOpen = R"({"token":)";
  std::string out;
  // The 4 covers two quotes, the closing brace and the line feed. The opening has 9 characters, so
  // a token of 1000 needs 9 + 1000 + 4 = 1013. Characters that need escaping make the string grow
  // past that, which costs a reallocation but no correctness.
  out.reserve(kOpen.size() + r.token.size() + 4);
  out.append(kOpen);
  json::AppendQuoted(out, r.token);
  out += '}';
  return out;
}

Result<IssueRequest> ParseIssueRequest(std::string_view text) {
  auto doc = json::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  // Shares the decoding with callers that already hold a parsed document.
  return DecodeIssueRequest(*doc);
}

Result<IssueRequest> DecodeIssueRequest(const json::Value& doc) {
  IssueRequest r;
  const wire::Field fields[] = {
      {"api_key", [&](const json::Value& x,
                      const wire::FieldPath& p) { return wire::SetOptString(x, p, r.api_key); }},
      {"aws_signed_request",
       [&](const json::Value& x, const wire::FieldPath& p) -> Status {
         // Null takes away a record that an earlier member of the same name has set.
         if (x.IsNull()) {
           r.aws_signed_request.reset();
           return {};
         }
         // A repeated member decodes into the record already there.
         if (!r.aws_signed_request) r.aws_signed_request.emplace();
         // Passes the path on, so an error in a nested member names its full place in the request.
         return DecodeSigned(x, p.str(), *r.aws_signed_request);
       }},
      {"credential_type",
       [&](const json::Value& x, const wire::FieldPath& p) {
         return wire::SetString(x, p, r.credential_type);
       }},
      {"jwt", [&](const json::Value& x,
                  const wire::FieldPath& p) { return wire::SetOptString(x, p, r.jwt); }},
      {"role_hint",
       [&](const json::Value& x, const wire::FieldPath& p) {
         return wire::SetOptString(x, p, r.role_hint);
       }},
  };
  // The first argument of each setter is the parsed value and the target is `r`, which is given up
  // as a whole if decoding fails.
  if (auto st = wire::DecodeObject(doc, "IssueRequest", fields); !st) return Fail(st.error());
  return r;
}

Result<IssueResponse> ParseIssueResponse(std::string_view text) {
  auto doc = json::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  IssueResponse r;
  const wire::Field fields[] = {
      {"token", [&](const json::Value& x,
                    const wire::FieldPath& p) { return wire::SetString(x, p, r.token); }},
  };
  // Success means the document could be decoded, not that the token is non-empty.
  if (auto st = wire::DecodeObject(*doc, "IssueResponse", fields); !st) return Fail(st.error());
  return r;
}

}  // namespace brenvix::tokenissuer::api::models

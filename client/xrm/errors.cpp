/*
 * Builds the error values of failed calls and finds the answer's status in them again. The
 * builders attach a typed payload to an Error, and StatusCodeOf looks for those payload types in a
 * fixed order. ReadJson and WriteJson convert the default error body from and to JSON; the status
 * isn't part of that body, so whoever reads one must set StatusCode separately.
 */
#include "client/xrm/errors.h"

#include <fmt/format.h>

#include "platform/httpclient/httpclient.h"

namespace xrm {

using brenvix::Failf;
using brenvix::json::Member;
using brenvix::json::Value;

namespace {

// Key matching as plain decoding does it: exact, else without case.
bool KeyIs(std::string_view key, std::string_view want) {
  return key == want || brenvix::httpclient::EqualFold(key, want);
}

// The names carry their article so that they fit "expected ..., found ..."; the three numeric
// kinds share one name.
std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "a boolean";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble:
      return "a number";
    case Value::Kind::kString:
      return "a string";
    case Value::Kind::kArray:
      return "a list";
    case Value::Kind::kObject:
      return "an object";
  }
  return "a value";
}

brenvix::Status ReadText(const Value& v, std::string& out, std::string_view where) {
  // Null counts as "not given": `out` keeps the text it had and isn't cleared.
  if (v.IsNull()) return {};
  if (!v.IsString()) return Failf("{}: expected a string, found {}", where, KindName(v));
  out = v.AsString();
  return {};
}

}  // namespace

brenvix::Error APIError::AsError() const {
  // An empty Message with status 404 gives the text "non-successful status code: 404". Only the
  // text is borrowed from NonSuccessError; the payload is still this APIError. With status 0 the
  // text stays empty.
  if (Message.empty() && StatusCode != 0) {
    return brenvix::Error::WithPayload(NonSuccessError(StatusCode).Message(), *this);
  }
  return brenvix::Error::WithPayload(Message, *this);
}

// Members with other names are skipped, and null leaves `out` as it is. A failure can leave `out`
// partly filled, for example with a message read before a malformed "errors".
brenvix::Status ReadJson(const Value& v, APIError& out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Failf("APIError: expected an object, found {}", KindName(v));
  for (const Member& m : v.Members()) {
    if (KeyIs(m.key, "message")) {
      if (auto st = ReadText(m.value, out.Message, "APIError.message"); !st) return st;
    } else if (KeyIs(m.key, "errors")) {
      if (m.value.IsNull()) {
        // Unlike a null "message", a null "errors" drops what was there before.
        out.Errors.clear();
        continue;
      }
      if (!m.value.IsArray()) {
        return Failf("APIError.errors: expected a list, found {}", KindName(m.value));
      }
      // Collected apart from `out`, so a bad item leaves the earlier out.Errors untouched.
      std::vector<APIErrorPath> paths;
      for (const Value& e : m.value.Items()) {
        APIErrorPath p;
        // A null item passes this check as an object does; other kinds end the read.
        if (!e.IsNull() && !e.IsObject()) {
          return Failf("APIError.errors: expected an object, found {}", KindName(e));
        }
        for (const Member& pm : e.Members()) {
          if (KeyIs(pm.key, "path")) {
            if (auto st = ReadText(pm.value, p.Path, "APIErrorPath.path"); !st) return st;
          } else if (KeyIs(pm.key, "message")) {
            if (auto st = ReadText(pm.value, p.Message, "APIErrorPath.message"); !st) return st;
          }
        }
        paths.push_back(std::move(p));
      }
      out.Errors = std::move(paths);
    }
  }
  return {};
}

// "message" is written even when empty, "errors" only when there are some. Members are added in
// alphabetical order.
brenvix::Result<Value> WriteJson(const APIError& v) {
  std::vector<Member> members;
  if (!v.Errors.empty()) {
    std::vector<Value> items;
    for (const APIErrorPath& p : v.Errors) {
      items.push_back(Value::Object(
          {Member{"message", Value::String(p.Message)}, Member{"path", Value::String(p.Path)}}));
    }
    members.push_back(Member{"errors", Value::Array(std::move(items))});
  }
  members.push_back(Member{"message", Value::String(v.Message)});
  return Value::Object(std::move(members));
}

std::string ErrNonDefaultResponse::Error() const {
  return fmt::format("got http status code {}, providing non-default result", StatusCode);
}

brenvix::Error ErrNonDefaultResponse::AsError() const {
  return brenvix::Error::WithPayload(Error(), *this);
}

namespace {
// The payload of NonSuccessError.
struct NonSuccessStatus {
  // A type of its own, local to this file, is what lets IsNonSuccessError tell this error from an
  // AnswerStatus with the same number.
  int StatusCode = 0;
};
}  // namespace

brenvix::Error NonSuccessError(int status) {
  return brenvix::Error::WithPayload(fmt::format("non-successful status code: {}", status),
                                     NonSuccessStatus{status});
}

bool IsNonSuccessError(const brenvix::Error& e) { return e.As<NonSuccessStatus>() != nullptr; }

brenvix::Error AnswerError(int status, std::string text, std::vector<brenvix::Error> causes) {
  return brenvix::Error::WithPayload(std::move(text), AnswerStatus{status}, std::move(causes));
}

// The refusal appears twice: in the text for the reader and as a cause for code that examines the
// error.
brenvix::Error RedirectRefusedError(int status, const brenvix::Error& refused) {
  return AnswerError(status, "error executing the API request: " + refused.Message(), {refused});
}

brenvix::Error WithStatus(int status, const brenvix::Error& e) {
  // An error that already yields this status is returned as it is, which avoids a second wrapping;
  // otherwise `e` becomes the cause of a new error with the same text.
  if (StatusCodeOf(e) == status) return e;
  return AnswerError(status, e.Message(), {e});
}

brenvix::Error NoResultError(int status) {
  // HTTP gives these two statuses no body, so the text names the status; for others the body did
  // arrive but held null.
  if (status == 204 || status == 304) {
    return AnswerError(status,
                       fmt::format("no result in the answer: status {} has no body", status));
  }
  return AnswerError(status, "no result in the answer: its body is null");
}

// The typed operation error is asked first, then the default body, then the general payloads. An
// APIError whose status was not filled in (0) is passed over, so that a later payload can still
// answer.
int StatusCodeOf(const brenvix::Error& e) {
  if (const auto* typed = e.As<ErrNonDefaultResponse>()) return typed->StatusCode;
  if (const auto* api = e.As<APIError>(); api && api->StatusCode != 0) return api->StatusCode;
  if (const auto* answer = e.As<AnswerStatus>()) return answer->StatusCode;
  if (const auto* failed = e.As<NonSuccessStatus>()) return failed->StatusCode;
  return 0;
}

}  // namespace xrm

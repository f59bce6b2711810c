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

brenvix::Status ReadText(const Value& v, std::string& out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Failf("json: cannot unmarshal {} into a string field", "value");
  out = v.AsString();
  return {};
}

}  // namespace

brenvix::Error APIError::AsError() const { return brenvix::Error::WithPayload(Message, *this); }

brenvix::Status ReadJson(const Value& v, APIError& out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Failf("json: cannot unmarshal non-object into APIError");
  for (const Member& m : v.Members()) {
    if (KeyIs(m.key, "message")) {
      if (auto st = ReadText(m.value, out.Message); !st) return st;
    } else if (KeyIs(m.key, "errors")) {
      if (m.value.IsNull()) {
        out.Errors.clear();
        continue;
      }
      if (!m.value.IsArray()) return Failf("json: cannot unmarshal into APIError.errors");
      std::vector<APIErrorPath> paths;
      for (const Value& e : m.value.Items()) {
        APIErrorPath p;
        if (!e.IsNull() && !e.IsObject()) {
          return Failf("json: cannot unmarshal into APIErrorPath");
        }
        for (const Member& pm : e.Members()) {
          if (KeyIs(pm.key, "path")) {
            if (auto st = ReadText(pm.value, p.Path); !st) return st;
          } else if (KeyIs(pm.key, "message")) {
            if (auto st = ReadText(pm.value, p.Message); !st) return st;
          }
        }
        paths.push_back(std::move(p));
      }
      out.Errors = std::move(paths);
    }
  }
  return {};
}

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

}  // namespace xrm

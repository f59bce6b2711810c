// The one execute step every generated operation runs: path filling with
// segment escaping, the operation's checks, query and header rendering, the
// media-type headers, the call through APIClient::CallAPI, and the sorting of
// a failed answer into a typed error body or the default APIError. The
// outcomes are those of result.h: a result and its response, or an error
// with the response when an answer arrived.
//
// Generated code describes an operation once (OperationInfo, constant) and
// drives one Call per execution; the first failed check is kept and ends
// the call before anything is sent.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/xrm/api_client.h"
#include "client/xrm/core/json_value.h"
#include "client/xrm/core/record_map.h"
#include "client/xrm/errors.h"
#include "client/xrm/ops/result.h"
#include "client/xrm/params.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace xrm::ops {

// A documented error status and how to read its body.
struct ErrorBody {
  int status = 0;
  std::string_view type_name;  // named in the decoding failure's text
  brenvix::Result<std::any> (*decode)(const JsonValue&) = nullptr;
};

template <typename T>
brenvix::Result<std::any> DecodeErrorBody(const JsonValue& v) {
  T record{};
  if (auto st = ReadJson(v, record); !st) return std::unexpected(std::move(st.error()));
  return std::any(std::move(record));
}

struct OperationInfo {
  std::string_view span_name;
  std::string_view method;
  std::string_view path;  // template, "{key}" placeholders
  std::span<const std::string_view> consumes;
  std::span<const std::string_view> produces;
  std::span<const ErrorBody> errors;  // ascending statuses
};

// The error of a missing required value.
brenvix::Error Required(std::string_view field);

// A record or a union: what JSON null cannot stand for.
template <typename T>
concept RecordLike = MappedNullable<T> || requires(const T& t) {
  t.GetActualInstance();
};

class Call {
 public:
  Call(const OperationInfo& info, brenvix::Context ctx);

  // Replaces every "{key}" of the template by `text`, escaped as one path
  // segment; `field` names the value in messages.
  void Path(std::string_view key, std::string_view field, const std::string& text);
  // Length in characters (code points; an invalid byte counts as one).
  void Length(std::string_view field, const std::string& text, std::optional<std::size_t> min,
              std::optional<std::size_t> max);
  void Require(std::string_view field, bool present);

  void Query(const std::string& key, const ParamValue& value, std::string_view format = {});
  void Header(const std::string& name, const ParamValue& value);
  template <typename B>
  void Body(const B& body) {
    if (failure_) return;
    auto text = ::xrm::Marshal(body);
    if (!text) {
      failure_ = brenvix::Error::Wrap("error marshalling the request body", text.error());
      return;
    }
    body_ = std::move(*text);
  }

  // A success body decoded as JSON into the result. No result is an error
  // (a 204 or 304 answer; JSON null where a record or union is promised),
  // and a body that does not read leaves no half-read result.
  template <typename T>
  ExecuteResult<T> Run(const Service& service) {
    std::optional<T> slot;
    Outcome o = Send(service, Decoding::kJson, [&slot](const JsonValue& v) {
      slot.emplace();
      return ReadJson(v, *slot);
    });
    if (o.error) return ExecuteResult<T>{std::nullopt, std::move(o.response), std::move(o.error)};
    if (!slot) {
      const int status = o.response->status;
      if (status == 204 || status == 304 || RecordLike<T>) {
        return ExecuteResult<T>{std::nullopt, std::move(o.response), NoResultError(status)};
      }
      slot.emplace();  // JSON null as an empty list, map or text, or the null value
    }
    return ExecuteResult<T>{std::move(slot), std::move(o.response), std::nullopt};
  }
  // A success body as it came (text/csv and other non-JSON answers); a
  // 204 or 304 answer is an error, as in Run.
  ExecuteResult<std::string> RunText(const Service& service);
  // No result: a success body must be JSON, or empty; 204 and 304 succeed.
  ExecuteResult<void> RunNone(const Service& service);

  // The first failed check, if any (for tests of the engine).
  const std::optional<brenvix::Error>& failure() const { return failure_; }

 private:
  enum class Decoding { kJson, kJsonOrEmpty, kRaw };
  struct Outcome {
    std::optional<brenvix::httpclient::Response> response;
    std::optional<brenvix::Error> error;
  };
  Outcome Send(const Service& service, Decoding decoding, ResultDecoder decode,
               std::function<brenvix::Status(std::string_view)> raw = nullptr);
  Outcome SortFailure(brenvix::httpclient::Response response, const brenvix::Error& status_error);

  const OperationInfo& info_;
  brenvix::Context ctx_;
  std::string path_;
  std::vector<std::pair<std::string_view, std::string>> path_values_;  // field, text
  std::optional<brenvix::Error> failure_;
  QueryValues query_;
  HeaderParams headers_;
  std::optional<std::string> body_;
};

}  // namespace xrm::ops

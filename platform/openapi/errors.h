// The failures of routing and request validation, as error values with a
// typed payload, so that callers can turn them into located causes:
//  - RouteError: no operation for the method and path;
//  - RequestError: one parameter or the request body failed, with a
//    reason and the inner error (a SchemaError or a MultiError of them);
//  - SchemaError: one schema keyword failed at a JSON pointer;
//  - MultiError: several failures at once (its members are its causes);
//  - SecurityRequirementsError: no security alternative passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/openapi/document.h"

namespace brenvix::openapi {

// Why a request found no operation.
enum class RouteFailure : std::uint8_t {
  kNoMatchingOperation,  // no path of the document matches
  kMethodNotAllowed,     // a path matches, but none of its operations has the method
};

struct RouteErrorInfo {
  RouteFailure failure;
  std::string reason;
};

struct RequestErrorInfo {
  // Set when a parameter failed.
  std::optional<std::string> parameter_name;
  ParameterIn parameter_in = ParameterIn::kQuery;
  bool request_body = false;  // set when the body failed
  std::string reason;
};

struct SchemaErrorInfo {
  std::string reason;
  std::string schema_field;  // the failing keyword: "type", "enum", "pattern", ...
  // Member names and array indexes from the validated value's root.
  std::vector<std::string> json_pointer;
};

struct MultiErrorInfo {};
struct SecurityRequirementsErrorInfo {};

// Texts: "no matching operation was found", "method not allowed".
inline constexpr std::string_view kNoMatchingOperation = "no matching operation was found";
inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
// The failure with its text as the reason.
Error RouteError(RouteFailure failure);
// True when `e` itself (not a cause) is a route error of `failure`.
bool IsRouteFailure(const Error& e, RouteFailure failure);

// "parameter \"<name>\" in <location> has an error: <reason>[: <inner>]",
// "request body has an error: <reason>[: <inner>]"; the reason is left out
// when it is empty or equals the inner error's text.
Error ParameterError(const Parameter& p, std::string reason, std::optional<Error> inner);
Error BodyError(std::string reason, std::optional<Error> inner);

// Text: the reason, prefixed with `Error at "/a/b": ` when the pointer is
// not empty.
Error SchemaError(SchemaErrorInfo info);
// The same failure one member deeper (the member is prepended to the
// pointer of the error and of every member of a multi-error).
Error PrependPointer(const Error& e, std::string_view member);

// Members joined by " | ". Flattens members that are multi-errors.
Error MultiError(std::vector<Error> members);

// "security requirements failed: " and the failures joined by " | ".
Error SecurityRequirementsError(std::vector<Error> failures);

// The "value is required but missing" and "empty value is not allowed" texts.
inline constexpr std::string_view kValueRequired = "value is required but missing";
inline constexpr std::string_view kEmptyValue = "empty value is not allowed";

// The payload carried by `e` itself (not by a cause), or nullptr.
template <typename T>
const T* OwnInfo(const Error& e) {
  const T* p = e.As<T>();
  if (!p) return nullptr;
  for (const Error& c : e.Causes()) {
    if (c.As<T>() == p) return nullptr;
  }
  return p;
}

// The first error of kind T in `e`'s chain ("is, or wraps"), or nullopt.
template <typename T>
std::optional<Error> FindInfo(const Error& e) {
  if (OwnInfo<T>(e)) return e;
  for (const Error& c : e.Causes()) {
    if (auto found = FindInfo<T>(c)) return found;
  }
  return std::nullopt;
}

}  // namespace brenvix::openapi

/*
 * Builds the error values of routing and validation, each pairing a readable text with a typed
 * payload that callers can query. Schema failures start with the pointer they are given and gain
 * one leading member per enclosing level through PrependPointer; parameter and body errors then
 * wrap them as causes. Texts are composed from the payload or the causes before those are moved
 * into the error, so that order must be kept.
 */
#include "platform/openapi/errors.h"

#include <utility>

namespace brenvix::openapi {
namespace {

// With reason "bad" and inner text "value must be a string" this gives "bad: value must be a
// string"; with an empty or identical reason, the inner text alone.
std::string Reason(const std::string& reason, const std::optional<Error>& inner) {
  if (!inner) return reason;
  if (reason.empty() || reason == inner->Message()) return inner->Message();
  return reason + ": " + inner->Message();
}

// The pointer {"items", "0"} is written as "/items/0"; an empty pointer, meaning the root value,
// leaves just the reason.
std::string SchemaText(const SchemaErrorInfo& info) {
  if (info.json_pointer.empty()) return info.reason;
  std::string out = "Error at \"";
  for (const std::string& part : info.json_pointer) out += "/" + part;
  return out + "\": " + info.reason;
}

std::vector<Error> Inner(const std::optional<Error>& inner) {
  return inner ? std::vector<Error>{*inner} : std::vector<Error>{};
}

}  // namespace

Error RouteError(RouteFailure failure) {
  std::string reason(failure == RouteFailure::kNoMatchingOperation ? kNoMatchingOperation
                                                                   : kMethodNotAllowed);
  // The text and the payload each need their own string, hence the copy before `reason` is moved.
  std::string text = reason;
  return Error::WithPayload(std::move(text), RouteErrorInfo{failure, std::move(reason)});
}

bool IsRouteFailure(const Error& e, RouteFailure failure) {
  // OwnInfo gives nullptr for a payload that belongs to a cause, so a wrapped route failure does
  // not count.
  const RouteErrorInfo* info = OwnInfo<RouteErrorInfo>(e);
  return info != nullptr && info->failure == failure;
}

Error ParameterError(const Parameter& p, std::string reason, std::optional<Error> inner) {
  // Must run before the next statement, which moves `reason` away.
  std::string text = fmt::format("parameter \"{}\" in {} has an error: {}", p.name, Name(p.in),
                                 Reason(reason, inner));
  RequestErrorInfo info{p.name, p.in, false, std::move(reason)};
  return Error::WithPayload(std::move(text), std::move(info), Inner(inner));
}

Error BodyError(std::string reason, std::optional<Error> inner) {
  std::string text = "request body has an error: " + Reason(reason, inner);
  RequestErrorInfo info{std::nullopt, ParameterIn::kQuery, true, std::move(reason)};
  return Error::WithPayload(std::move(text), std::move(info), Inner(inner));
}

Error SchemaError(SchemaErrorInfo info) {
  std::string text = SchemaText(info);
  return Error::WithPayload(std::move(text), std::move(info));
}

// Works from the inside out: a failure at {"0"} prepended with "items" becomes {"items", "0"}. The
// error is rebuilt, not patched, because its text contains the pointer.
Error PrependPointer(const Error& e, std::string_view member) {
  if (const SchemaErrorInfo* s = OwnInfo<SchemaErrorInfo>(e)) {
    SchemaErrorInfo info = *s;
    info.json_pointer.insert(info.json_pointer.begin(), std::string(member));
    return SchemaError(std::move(info));
  }
  if (OwnInfo<MultiErrorInfo>(e)) {
    std::vector<Error> members;
    // Each member gets the prefix separately, and MultiError then joins the new texts.
    for (const Error& m : e.Causes()) members.push_back(PrependPointer(m, member));
    return MultiError(std::move(members));
  }
  // Errors of other kinds carry no pointer and pass through unchanged.
  return e;
}

Error MultiError(std::vector<Error> members) {
  std::vector<Error> flat;
  for (Error& m : members) {
    // Unpacking one level is enough for multi-errors built here, as their own members were
    // flattened when they were made.
    if (OwnInfo<MultiErrorInfo>(m)) {
      for (const Error& inner : m.Causes()) flat.push_back(inner);
    } else {
      flat.push_back(std::move(m));
    }
  }
  std::string text;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    if (i > 0) text += " | ";
    text += flat[i].Message();
  }
  return Error::WithPayload(std::move(text), MultiErrorInfo{}, std::move(flat));
}

// Keeps the failures as given: unlike MultiError, a multi-error among them stays a single cause.
Error SecurityRequirementsError(std::vector<Error> failures) {
  std::string text = "security requirements failed: ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) text += " | ";
    text += failures[i].Message();
  }
  return Error::WithPayload(std::move(text), SecurityRequirementsErrorInfo{}, std::move(failures));
}

}  // namespace brenvix::openapi

// The error values of a failed call. Every error that came from an answer
// carries the answer's status: StatusCodeOf finds it.
#pragma once

#include <any>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/json_reader.h"

namespace xrm {

struct APIErrorPath {
  std::string Path;
  std::string Message;
};

// The product's default error body; as an error its text is `Message`.
struct APIError {
  std::string Message;
  std::vector<APIErrorPath> Errors;  // "errors", left out when empty
  int StatusCode = 0;                // of the answer it came from; not written

  std::string Error() const { return Message; }
  // The error value (found again with As<APIError>()). Its text is
  // `Message`; a body without one gives "non-successful status code: <n>",
  // so that the text says what happened.
  brenvix::Error AsError() const;
};
brenvix::Status ReadJson(const brenvix::json::Value& v, APIError& out);
brenvix::Result<brenvix::json::Value> WriteJson(const APIError& v);

// An answer whose status the operation documents with a typed error body.
struct ErrNonDefaultResponse {
  int StatusCode = 0;
  std::any Result;            // the decoded error record, of the type named by `Type`
  std::string Type;           // "NotFoundResponse", ...
  brenvix::json::Value Body;  // the same body as JSON, whatever its record

  // The decoded record when it is a T, else nullptr:
  // e->Get<xrm::NotFoundResponse>().
  template <typename T>
  const T* Get() const {
    return std::any_cast<T>(&Result);
  }

  std::string Error() const;  // "got http status code <n>, providing non-default result"
  brenvix::Error AsError() const;
};

// What every other error about an answer carries (a status without a
// documented body, an unreadable body, a body without a result, a redirect
// not followed).
struct AnswerStatus {
  int StatusCode = 0;
};
// "non-successful status code: <n>": a failed status whose body has not
// been read yet (an operation sorts it into its typed error).
brenvix::Error NonSuccessError(int status);
bool IsNonSuccessError(const brenvix::Error& e);
// An error about an answer of `status`: `text`, with `causes` kept.
brenvix::Error AnswerError(int status, std::string text, std::vector<brenvix::Error> causes = {});
// An answer of `status` whose redirect was not followed, for `refused`.
brenvix::Error RedirectRefusedError(int status, const brenvix::Error& refused);
// `e` as an error about an answer of `status` (its text unchanged).
brenvix::Error WithStatus(int status, const brenvix::Error& e);

// A success answer of `status` without the result its operation promises:
// a 204 or 304 answer, which has no body, or a body of JSON null.
brenvix::Error NoResultError(int status);

// The status of the answer `e` came from, or 0 when none arrived.
int StatusCodeOf(const brenvix::Error& e);

}  // namespace xrm

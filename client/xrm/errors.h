// The two error values that operations return for a failed call.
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

  std::string Error() const { return Message; }
  // The error value (found again with As<APIError>()).
  brenvix::Error AsError() const;
};
brenvix::Status ReadJson(const brenvix::json::Value& v, APIError& out);
brenvix::Result<brenvix::json::Value> WriteJson(const APIError& v);

// An answer whose status the operation documents with a typed error body.
struct ErrNonDefaultResponse {
  int StatusCode = 0;
  std::any Result;  // the decoded error record

  std::string Error() const;  // "got http status code <n>, providing non-default result"
  brenvix::Error AsError() const;
};

}  // namespace xrm

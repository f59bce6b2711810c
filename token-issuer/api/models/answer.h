// HTTP answers as values. The two JSON framings of the issue-token API:
//  - router answers (no route, time-out, validation, the error writer):
//    Content-Type "application/json; charset=utf-8", no line end;
//  - the operation's answer objects: Content-Type "application/json" and
//    the JSON followed by one line feed.
// The HTTP layer writes an Answer as it stands and adds nothing but what
// earlier steps set (such as "request-id").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvix::tokenissuer::api::models {

inline constexpr std::string_view kRouterJSONContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kJSONContentType = "application/json";

struct Answer {
  int status = 0;
  // In the order they are to be set; "Content-Type" first.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (exact spelling), or "".
  std::string_view Header(std::string_view name) const;
};

Answer RouterJSONAnswer(int status, std::string json);
Answer OperationJSONAnswer(int status, std::string json);

// An answer object of the issue-token operation: it renders its answer;
// the server writes it and records a write failure on the request.
class IssueBVXTokenResponseObject {
 public:
  virtual ~IssueBVXTokenResponseObject() = default;
  virtual Answer VisitIssueBVXTokenResponse() const = 0;
};

}  // namespace brenvix::tokenissuer::api::models

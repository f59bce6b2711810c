// The status line and header block of an answer as it goes on the wire.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace brenvix::http {

// The reason phrase of a status ("Not Found"); "" for a status without one.
std::string_view StatusText(int status);

struct AnswerFraming {
  int version = 11;  // of the request: 10 or 11
  bool head_request = false;
  bool keep_alive = true;
  std::string_view date;  // for the Date header when the handler set none
};

// Writes the head of `answer` to `out` and returns whether the body follows
// it. The server frames the answer itself: a handler's Content-Length,
// Transfer-Encoding and Connection (except on 101) are replaced.
bool WriteAnswerHead(const BufferedWriter& answer, const AnswerFraming& framing, std::string& out);

}  // namespace brenvix::http

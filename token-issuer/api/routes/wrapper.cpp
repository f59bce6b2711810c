/*
 * Small helpers for binding parameters, running middlewares and answering binding failures.
 */
#include "token-issuer/api/routes/wrapper.h"

#include <utility>

#include "platform/core/json_writer.h"
#include "platform/core/text.h"

namespace brenvix::tokenissuer::api::routes {

Result<std::string> QueryUnescape(std::string_view s) {
  auto decoded = text::PercentDecode(s, /*plus_is_space=*/true);
  if (!decoded) {
    // The decoder's error serves as an offset. substr stops at the end of the text, so a trailing
    // "%4" is quoted as just "%4".
    std::string_view bad = s.substr(decoded.error(), 3);
    return Failf("invalid URL escape \"{}\"", bad);
  }
  return std::move(*decoded);
}

bool RunHandlerMiddlewares(const std::vector<http::HandlerFunc>& middlewares, http::Exchange& ex) {
  for (const http::HandlerFunc& m : middlewares) {
    m(ex);
    // Checked after each step, so an abort keeps the later middlewares from running.
    if (ex.IsAborted()) return false;
  }
  return true;
}

ErrorHandlerFunc OrMessageErrorHandler(ErrorHandlerFunc handler) {
  if (handler) return handler;
  return [](http::Exchange& ex, const Error& err, int status) {
    json::Writer w;
    w.BeginObject().Key("msg").String(err.Message()).EndObject();
    ex.JSON(status, w.str());
  };
}

}  // namespace brenvix::tokenissuer::api::routes

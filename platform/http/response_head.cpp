/*
 * Builds the text that precedes an answer's body: status line, header fields and the empty line
 * that ends them. WriteAnswerHead walks the handler's headers once, leaves out those that describe
 * framing, notes which defaults are still needed and then adds its own fields. All output is
 * appended to the caller's string, so what is already in it stays. The result tells the caller
 * whether to send the body after the head.
 */
#include "platform/http/response_head.h"

#include <charconv>

namespace brenvix::http {
namespace {

void AppendNumber(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 decimal digits, so 24 bytes hold any input and the conversion
  // cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Content-Length is computed from the buffered body, so the body must be complete before this is
// called.
bool WriteAnswerHead(const BufferedWriter& answer, const AnswerFraming& framing, std::string& out) {
  const int status = answer.Status();
  out.append(framing.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(status));
  // The space stays even where StatusText has no phrase: 299 gives "HTTP/1.1 299 " and then the
  // line end, as the status line's grammar requires.
  out.push_back(' ');
  out.append(StatusText(status));
  out.append("\r\n");
  bool has_date = false, has_type = false;
  // Repeated names are written once per entry, in the order All() yields them.
  for (const auto& [name, value] : answer.headers().All()) {
    if (EqualFold(name, "Date")) has_date = true;
    if (EqualFold(name, "Content-Type")) has_type = true;
    // Dropped for bodyless answers too, where no replacement is written: a 204 goes out without
    // any Content-Length.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    // An upgrade answer keeps the handler's "Connection: Upgrade", which
    // WebSocket clients insist on.
    if (EqualFold(name, "Connection") && status != 101) continue;
    AppendField(out, CanonicalHeaderKey(name), value);
  }
  if (!has_date) AppendField(out, "Date", framing.date);
  // A client reads no body after these statuses, so bytes sent there would be taken for the start
  // of the next answer.
  const bool bodyless = status < 200 || status == 204 || status == 304;
  if (!bodyless) {
    if (!has_type && !answer.body().empty()) {
      AppendField(out, "Content-Type", "text/plain; charset=utf-8");
    }
    out.append("Content-Length: ");
    // Written for HEAD requests as well: a 5-byte body gives "Content-Length: 5" although the
    // function then returns false.
    AppendNumber(out, answer.body().size());
    out.append("\r\n");
  }
  if (status == 101) {
    // The handler set the upgrade headers; the connection stays as it is.
  } else if (!framing.keep_alive) {
    AppendField(out, "Connection", "close");
  } else if (framing.version == 10) {
    // HTTP/1.1 connections persist by default and need no field; an HTTP/1.0 client has to be
    // told.
    AppendField(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
  return !bodyless && !framing.head_request;
}

}  // namespace brenvix::http

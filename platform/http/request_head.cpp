/*
 * Finds the end of a request head in a growing buffer, then parses it into method, target,
 * version, fields and body framing. FindRequestHead keeps its progress in a HeadScan, so it can be
 * called again as bytes arrive. ParseRequestHead works on a complete head: it reads the request
 * line, then the fields, and checks Host and framing last, because both need the version and the
 * whole field list. The first problem found ends the parse with its status.
 */
#include "platform/http/request_head.h"

#include <array>
#include <cstring>

#include "platform/core/text.h"
#include "platform/http/headers.h"
#include "platform/http/url.h"

namespace brenvix::http {
namespace {

constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  // The index goes through unsigned char because a plain char may be negative.
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kToken = MakeTokenTable();

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kToken[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Visible characters, blanks and obs-text: no control character (NUL, CR,
// LF, DEL) can hide inside a value.
bool IsFieldValue(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool IsTarget(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Refuses blanks, control characters and every byte from 0x7f up, so a target is visible ASCII
    // only.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Calls `f` with each trimmed, non-empty element of a comma-separated list.
template <class F>
void ForEachElement(std::string_view list, F&& f) {
  while (true) {
    std::size_t comma = list.find(',');
    // Without a comma, `comma` is npos and substr takes the rest, so the last element is handled
    // before the return. "a, ,b" yields "a" and "b".
    std::string_view e = text::TrimBlanks(list.substr(0, comma));
    if (!e.empty()) f(e);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

bool ParseLength(std::string_view s, std::uint64_t& out) {
  // The largest 19-digit number is below 2^64, so the loop cannot overflow. Leading zeros count as
  // digits too, and `out` is left alone on failure.
  if (s.empty() || s.size() > 19) return false;  // 19 digits always fit
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

HeadStatus ParseRequestLine(std::string_view line, RequestHead& out) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return HeadStatus::kBadRequest;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HeadStatus::kBadRequest;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Everything after the second space, so an extra space ends up here: "GET /a b HTTP/1.1" gives
  // "b HTTP/1.1", which fails the length check.
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(out.method) || !IsTarget(out.target)) return HeadStatus::kBadRequest;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return HeadStatus::kBadRequest;
  }
  // Reached only by a well-formed version, so "HTTP/2.0" gets kBadVersion while "HTTP/x" is a bad
  // request.
  if (version[5] != '1') return HeadStatus::kBadVersion;
  // A later 1.x minor is served as 1.1.
  out.version = version[7] == '0' ? 10 : 11;
  return HeadStatus::kComplete;
}

// Decides how the body is delimited. A request whose framing two parsers
// could read differently is refused rather than guessed at.
HeadStatus ApplyFraming(RequestHead& out) {
  bool has_length = false, has_te = false, te_chunked = false, te_other = false;
  bool bad_length = false, conn_close = false, conn_keep = false;
  int te_codings = 0;
  std::uint64_t length = 0;
  for (const HeadField& f : out.fields) {
    if (EqualFold(f.name, "Content-Length")) {
      bool any = false;
      ForEachElement(f.value, [&](std::string_view e) {
        any = true;
        std::uint64_t v = 0;
        // `length` and `has_length` carry over from one field to the next, so "5, 5" or two fields
        // of 5 agree, while 5 and 6 are refused wherever they stand.
        if (!ParseLength(e, v) || (has_length && v != length)) bad_length = true;
        has_length = true;
        length = v;
      });
      // A Content-Length with no element at all is an error, not a length of zero.
      if (!any) bad_length = true;
    } else if (EqualFold(f.name, "Transfer-Encoding")) {
      has_te = true;
      ForEachElement(f.value, [&](std::string_view e) {
        // Counted over all Transfer-Encoding fields, so "chunked, chunked" makes two codings and
        // is refused below, as is an empty field, which makes none.
        ++te_codings;
        if (EqualFold(e, "chunked")) {
          te_chunked = true;
        } else {
          te_other = true;
        }
      });
    } else if (EqualFold(f.name, "Connection")) {
      ForEachElement(f.value, [&](std::string_view e) {
        if (EqualFold(e, "close")) conn_close = true;
        if (EqualFold(e, "keep-alive")) conn_keep = true;
      });
    } else if (EqualFold(f.name, "Expect")) {
      if (EqualFold(f.value, "100-continue")) out.expect_continue = true;
    }
  }
  if (bad_length) return HeadStatus::kBadRequest;
  if (has_te) {
    // Only chunked is understood; anything else leaves the body's end
    // unknown, and a length beside it is a smuggling attempt.
    if (out.version == 10 || has_length || te_other || te_codings != 1 || !te_chunked) {
      return HeadStatus::kBadRequest;
    }
    out.framing = BodyFraming::kChunked;
  } else if (has_length && length > 0) {
    // A length of 0 does not get here and leaves the framing at kNone, as Clear set it.
    out.framing = BodyFraming::kLength;
    out.content_length = length;
  }
  // "close" wins over "keep-alive". Without either, a 1.1 connection stays open and a 1.0 one does
  // not.
  out.keep_alive = !conn_close && (out.version == 11 || conn_keep);
  return HeadStatus::kComplete;
}

// Exactly one Host of valid form, which an HTTP/1.0 request may leave out:
// a request with two, or one the authority syntax cannot read, names no
// one authority.
bool HasValidHost(const RequestHead& head) {
  int hosts = 0;
  for (const HeadField& f : head.fields) {
    if (!EqualFold(f.name, "Host")) continue;
    if (++hosts > 1 || !IsHostHeader(f.value)) return false;
  }
  return hosts == 1 || head.version == 10;
}

}  // namespace

// Parsing sets framing, content_length and expect_continue only when a field calls for them, so a
// reused head would otherwise carry over the previous request's values.
void RequestHead::Clear() {
  method = {};
  target = {};
  version = 11;
  DropFields();
  framing = BodyFraming::kNone;
  content_length = 0;
  keep_alive = true;
  expect_continue = false;
}

void RequestHead::DropFields() {
  fields.clear();
  // Clearing keeps the vector's room for the next request, unless one with many fields made it
  // grow past the bound.
  if (fields.capacity() > Headers::kKeptFields) std::vector<HeadField>().swap(fields);
}

HeadStatus FindRequestHead(std::string_view data, std::size_t limit, HeadScan& scan) {
  // Resumes where the last call stopped. This needs `data` to begin at the same byte each time and
  // only to grow at its end.
  std::size_t i = scan.scanned;
  while (i < data.size()) {
    const void* lf = std::memchr(data.data() + i, '\n', data.size() - i);
    if (lf == nullptr) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data());
    // A line must end in CR LF; a lone LF is refused. The CR may have come with an earlier call,
    // as `data` still holds it.
    if (at == 0 || data[at - 1] != '\r') return HeadStatus::kBadRequest;
    // For "\r\nGET / HTTP/1.1\r\n\r\n" the LF at 1 ends an empty line at `start`, which moves to
    // 2. The LF at 17 sets `line_start` to 18, and the LF at 19 ends an empty line there, so the
    // head is complete with size 20.
    bool empty = at - 1 == scan.line_start;
    i = at + 1;
    if (empty) {
      if (scan.line_start == scan.start) {
        // An empty line before the request line.
        scan.start = i;
      } else {
        scan.scanned = i;
        // Counted from the beginning of `data`, so skipped empty lines are part of the size and
        // count towards the limit.
        scan.size = i;
        if (scan.size > limit) return HeadStatus::kTooLarge;
        return HeadStatus::kComplete;
      }
    }
    scan.line_start = i;
    if (i > limit) return HeadStatus::kTooLarge;
  }
  scan.scanned = data.size();
  // Catches a line that outgrows the limit before its LF has arrived.
  if (data.size() > limit) return HeadStatus::kTooLarge;
  return HeadStatus::kNeedMore;
}

// Expects `head` to begin at the request line, past any empty lines, and to end with the empty
// line after the fields. On failure `out` may be partly filled.
HeadStatus ParseRequestHead(std::string_view head, RequestHead& out) {
  out.Clear();
  std::size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return HeadStatus::kBadRequest;
  if (HeadStatus st = ParseRequestLine(head.substr(0, eol), out); st != HeadStatus::kComplete) {
    return st;
  }
  std::size_t pos = eol + 2;
  while (true) {
    eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) return HeadStatus::kBadRequest;
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) break;
    // A folded line (obs-fold) continues the previous value; refused.
    if (line.front() == ' ' || line.front() == '\t') return HeadStatus::kBadRequest;
    // Splits at the first colon, so a value such as "example:80" keeps its own. A blank before the
    // colon stays in the name, which IsToken then refuses.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeadStatus::kBadRequest;
    std::string_view name = line.substr(0, colon);
    std::string_view value = text::TrimBlanks(line.substr(colon + 1));
    if (!IsToken(name) || !IsFieldValue(value)) return HeadStatus::kBadRequest;
    out.fields.push_back({name, value});
  }
  // Bytes left after the empty line mean that the caller passed more than one head.
  if (pos != head.size()) return HeadStatus::kBadRequest;
  if (!HasValidHost(out)) return HeadStatus::kBadRequest;
  return ApplyFraming(out);
}

}  // namespace brenvix::http

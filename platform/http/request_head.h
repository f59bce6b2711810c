// The head of an HTTP/1.1 request (request line and header fields), parsed
// in place: every view points into the bytes handed to ParseRequestHead.
// Strict where leniency lets two parsers disagree on where a request ends
// (bare LF, obs-fold, conflicting lengths, unknown transfer codings) or
// on which authority it names (no Host in HTTP/1.1, two, or a malformed
// one); no limit on a single field beyond the head's total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brenvix::http {

struct HeadField {
  std::string_view name;
  std::string_view value;  // without surrounding blanks
};

enum class BodyFraming {
  kNone,     // no body
  kLength,   // content_length bytes
  kChunked,  // chunked transfer coding
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int version = 11;  // 10 or 11
  std::vector<HeadField> fields;
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t content_length = 0;
  bool keep_alive = true;
  bool expect_continue = false;

  void Clear();
  // Empties the field list, giving back the room of a long one.
  void DropFields();
};

enum class HeadStatus {
  kNeedMore,    // no complete head yet
  kComplete,    // the first `size` bytes hold the head
  kBadRequest,  // 400, then close
  kTooLarge,    // 431: no head within the limit
  kBadVersion,  // 505: not HTTP/1.x
};

// Looks for the end of a head in `data` (the bytes received so far). Empty
// lines before the request line are skipped (they count against `limit`).
// `scanned` carries the progress between calls on the same growing data, so
// bytes are looked at once.
struct HeadScan {
  std::size_t scanned = 0;     // bytes looked at
  std::size_t line_start = 0;  // start of the line being scanned
  std::size_t start = 0;       // the request line, after skipped empty lines
  std::size_t size = 0;        // end of the head, when complete
  // The head itself, once complete.
  std::string_view Head(std::string_view data) const { return data.substr(start, size - start); }
};
HeadStatus FindRequestHead(std::string_view data, std::size_t limit, HeadScan& scan);

// Parses a complete head (as FindRequestHead delimited it) into `out`.
HeadStatus ParseRequestHead(std::string_view head, RequestHead& out);

}  // namespace brenvix::http

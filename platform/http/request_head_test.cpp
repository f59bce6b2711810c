/*
 * Checks how a raw request head is delimited and then parsed, from the values a good head yields
 * to the status a bad one gets. Heads go through ParseBytewise, which grows the input a byte at a
 * time and parses once the end is found; only the limit test calls the two functions itself, on
 * larger pieces. The tables pair an input with its expected result, and each row starts from a
 * fresh RequestHead. Parsed views point into the raw string, so a test that reads them keeps that
 * string in a variable.
 */
#include "platform/http/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvix::http {
namespace {

using namespace std::string_literals;

// Delimits and parses `raw` as one head, fed one byte at a time so that
// every split point of a line ending is crossed.
HeadStatus ParseBytewise(std::string_view raw, RequestHead& head, std::size_t limit = 1 << 20) {
  // One scan serves all the prefixes, because it remembers how far the same growing data was read;
  // a new one per prefix would start over and miss errors in the carried progress. The loop stops
  // at the first final status, so a head refused early is never parsed. Input that ends too soon
  // comes back as kNeedMore.
  HeadScan scan;
  HeadStatus st = HeadStatus::kNeedMore;
  for (std::size_t n = 1; n <= raw.size() && st == HeadStatus::kNeedMore; ++n) {
    st = FindRequestHead(raw.substr(0, n), limit, scan);
  }
  if (st != HeadStatus::kComplete) return st;
  return ParseRequestHead(scan.Head(raw), head);
}

// The leading CRLF is skipped, and the scan must stop at the blank line, leaving the twelve bytes
// of the body alone. X-Spaced loses its outer blanks, the tab included, but keeps the inner one.
// Empty shows that a field without a value still counts, which makes five.
TEST(RequestHead, ParsesLineFieldsAndFraming) {
  RequestHead h;
  const std::string raw =
      "\r\nPOST /v1/x?y=1 HTTP/1.1\r\nHost: a\r\nX-Spaced:  v w \t\r\nEmpty:\r\n"
      "Content-Length: 12\r\nExpect: 100-Continue\r\n\r\nbody follows";
  ASSERT_EQ(ParseBytewise(raw, h), HeadStatus::kComplete);
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/v1/x?y=1");
  EXPECT_EQ(h.version, 11);
  ASSERT_EQ(h.fields.size(), 5u);
  EXPECT_EQ(h.fields[1].name, "X-Spaced");
  EXPECT_EQ(h.fields[1].value, "v w");
  EXPECT_EQ(h.fields[2].value, "");
  EXPECT_EQ(h.framing, BodyFraming::kLength);
  EXPECT_EQ(h.content_length, 12u);
  EXPECT_TRUE(h.expect_continue);
  EXPECT_TRUE(h.keep_alive);
}

// The limit is inclusive: a head of exactly raw.size() bytes passes and one byte less room refuses
// it. The head is longer than the default limit of ParseBytewise, so it is scanned directly, with
// a new HeadScan for each limit since progress from one run would spoil the next.
TEST(RequestHead, OneFieldMayTakeTheWholeLimit) {
  RequestHead h;
  const std::string value(1 << 20, 'v');
  const std::string raw = "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + value + "\r\n\r\n";
  HeadScan scan;
  ASSERT_EQ(FindRequestHead(raw, raw.size(), scan), HeadStatus::kComplete);
  ASSERT_EQ(ParseRequestHead(scan.Head(raw), h), HeadStatus::kComplete);
  EXPECT_EQ(h.fields[1].value.size(), value.size());
  HeadScan small;
  EXPECT_EQ(FindRequestHead(raw, raw.size() - 1, small), HeadStatus::kTooLarge);
  HeadScan partial;
  EXPECT_EQ(FindRequestHead(std::string_view(raw).substr(0, 5000), 4096, partial),
            HeadStatus::kTooLarge)
      << "an unfinished head past the limit is refused before it ends";
}

// HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay. The close option
// is found inside a list and in any case, as in "Upgrade, Close", and a minor version above 1,
// such as 1.7, behaves like 1.1.
TEST(RequestHead, KeepAliveFollowsVersionAndConnection) {
  struct Case {
    std::string head;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.7\r\nHost: x\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    RequestHead h;
    ASSERT_EQ(ParseBytewise(c.head, h), HeadStatus::kComplete) << c.head;
    EXPECT_EQ(h.keep_alive, c.keep_alive) << c.head;
  }
}

// Repeated lengths are accepted only if they agree, whether in two fields or in one list. A length
// of 0 is reported as kNone, so a reader never waits for an empty body. Nineteen nines fit in an
// unsigned 64-bit number, whose maximum is about 1.8e19, while twenty overflow and must be refused
// rather than wrap to a small length.
TEST(RequestHead, FramingThatParsersCouldReadDifferentlyIsRefused) {
  struct Case {
    std::string fields;
    HeadStatus want;
    // Compared only for rows that complete; refused rows leave it at the default.
    BodyFraming framing = BodyFraming::kNone;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", HeadStatus::kComplete, BodyFraming::kChunked},
      {"Transfer-Encoding:  Chunked \r\n", HeadStatus::kComplete, BodyFraming::kChunked},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", HeadStatus::kComplete, BodyFraming::kLength},
      {"Content-Length: 5, 5\r\n", HeadStatus::kComplete, BodyFraming::kLength},
      {"Content-Length: 0\r\n", HeadStatus::kComplete, BodyFraming::kNone},
      {"Content-Length: 9999999999999999999\r\n", HeadStatus::kComplete, BodyFraming::kLength},
      {"Transfer-Encoding: gzip\r\n", HeadStatus::kBadRequest},
      {"Transfer-Encoding: gzip, chunked\r\n", HeadStatus::kBadRequest},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", HeadStatus::kBadRequest},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", HeadStatus::kBadRequest},
      {"Transfer-Encoding:\r\n", HeadStatus::kBadRequest},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", HeadStatus::kBadRequest},
      {"Content-Length: 5, 6\r\n", HeadStatus::kBadRequest},
      {"Content-Length: -1\r\n", HeadStatus::kBadRequest},
      {"Content-Length: +5\r\n", HeadStatus::kBadRequest},
      {"Content-Length: 0x10\r\n", HeadStatus::kBadRequest},
      {"Content-Length:\r\n", HeadStatus::kBadRequest},
      {"Content-Length: 99999999999999999999\r\n", HeadStatus::kBadRequest},
  };
  for (const Case& c : cases) {
    RequestHead h;
    const std::string raw = "POST / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n";
    ASSERT_EQ(ParseBytewise(raw, h), c.want) << c.fields;
    if (c.want == HeadStatus::kComplete) {
      EXPECT_EQ(h.framing, c.framing) << c.fields;
    }
  }
  RequestHead h;
  EXPECT_EQ(ParseBytewise("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", h),
            HeadStatus::kBadRequest)
      << "HTTP/1.0 has no chunked coding";
}

// Exactly one Host naming one authority, which HTTP/1.0 may leave out.
TEST(RequestHead, HostMustNameOneAuthority) {
  struct Case {
    std::string fields;
    bool ok;
  } cases[] = {
      {"Host: x\r\n", true},
      {"host: example.com:8443\r\n", true},
      {"Host: 127.0.0.1:1\r\n", true},
      {"Host: [::1]\r\n", true},
      {"Host: [2001:db8::7]:443\r\n", true},
      {"Host: [v1.fe:x]\r\n", true},
      {"Host: ex-am_ple~.com\r\n", true},
      {"Host: a%41b\r\n", true},
      {"Host: sub!$&'()*+,;=\r\n", true},
      {"Host:\r\n", true},  // a target without authority
      {"Host: :80\r\n", true},
      {"", false},
      {"Host: x\r\nHost: x\r\n", false},
      {"Host: x\r\nhOST: y\r\n", false},
      {"Host: a b\r\n", false},
      {"Host: a\tb\r\n", false},
      {"Host: a/b\r\n", false},
      {"Host: user@a\r\n", false},
      {"Host: a:1:2\r\n", false},
      {"Host: a:http\r\n", false},
      {"Host: %zz\r\n", false},
      {"Host: %4\r\n", false},
      {"Host: [::1\r\n", false},
      {"Host: [::g]\r\n", false},
      {"Host: [::1]x\r\n", false},
      {"Host: [::1]:8a\r\n", false},
      {"Host: [127.0.0.1]\r\n", false},
      {"Host: [v.x]\r\n", false},
      {"Host: \xc3\xa9.example\r\n", false},
  };
  for (const Case& c : cases) {
    RequestHead h;
    EXPECT_EQ(ParseBytewise("GET / HTTP/1.1\r\n" + c.fields + "\r\n", h),
              c.ok ? HeadStatus::kComplete : HeadStatus::kBadRequest)
        << c.fields;
  }
  RequestHead h;
  EXPECT_EQ(ParseBytewise("GET / HTTP/1.0\r\n\r\n", h), HeadStatus::kComplete)
      << "HTTP/1.0 needs no Host";
  // HTTP/1.0 excuses only the absence of Host: one that is present is held to the same form, and
  // two are refused even when equal.
  EXPECT_EQ(ParseBytewise("GET / HTTP/1.0\r\nHost: a b\r\n\r\n", h), HeadStatus::kBadRequest);
  EXPECT_EQ(ParseBytewise("GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", h),
            HeadStatus::kBadRequest);
}

TEST(RequestHead, MalformedHeadsAreRefused) {
  // The s suffix keeps the bytes after an embedded NUL, where a plain literal would end early and
  // test another input. Rows with a sound HTTP/1.1 request line carry a Host, so its absence can't
  // be what refuses them. HTTP/11 is malformed and gets kBadRequest, while HTTP/2.0 is well formed
  // but not supported and gets kBadVersion.
  struct Case {
    std::string raw;
    HeadStatus want;
  } cases[] = {
      {"GET / HTTP/1.1\nHost: x\n\n"s, HeadStatus::kBadRequest},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n"s, HeadStatus::kBadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: b\0c\r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: b\rc\r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n folded\r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nA : b\r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\n: b\r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nA\x01: b\r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET / HTTP/1.1 \r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET /\r\n\r\n"s, HeadStatus::kBadRequest},
      {"G\"T / HTTP/1.1\r\nHost: x\r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET / HTTP/11\r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET / FTP/1.1\r\n\r\n"s, HeadStatus::kBadRequest},
      {"GET / HTTP/2.0\r\n\r\n"s, HeadStatus::kBadVersion},
      {"GET / HTTP/0.9\r\n\r\n"s, HeadStatus::kBadVersion},
  };
  for (const Case& c : cases) {
    RequestHead h;
    EXPECT_EQ(ParseBytewise(c.raw, h), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace brenvix::http

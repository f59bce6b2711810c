#include "platform/http/chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvix::http {
namespace {

using Status = ChunkedDecoder::Status;
using namespace std::string_literals;

struct Outcome {
  Status status;
  std::string body;
  std::size_t left_over;  // bytes after the body's end
};

// Feeds `in` in pieces of `step` bytes, as reads would deliver it.
Outcome Decode(std::string_view in, std::size_t step, std::uint64_t limit = 1 << 20) {
  ChunkedDecoder d(limit, 1024);
  Outcome o{Status::kNeedMore, {}, 0};
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t n = std::min(step, in.size() - pos);
    std::size_t used = 0;
    o.status = d.Feed(in.substr(pos, n), o.body, used);
    pos += used;
    if (o.status != Status::kNeedMore) break;
    EXPECT_EQ(used, n);
  }
  o.left_over = in.size() - pos;
  return o;
}

TEST(Chunked, DecodesWhateverTheReadBoundaries) {
  const std::string in =
      "5\r\nhello\r\n1;ext=\"a b\"\r\n \r\nA  ;x\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\nNEXT";
  for (std::size_t step : {1u, 2u, 3u, 7u, 4096u}) {
    Outcome o = Decode(in, step);
    EXPECT_EQ(o.status, Status::kDone) << step;
    EXPECT_EQ(o.body, "hello 0123456789") << step;
    EXPECT_EQ(o.left_over, 4u) << "the next request stays unread; step " << step;
  }
}

TEST(Chunked, MalformedOrOversizedBodies) {
  struct Case {
    std::string in;
    Status want;
  } cases[] = {
      {"5\r\nhelloXX0\r\n\r\n", Status::kBad},  // data longer than its size
      {"zz\r\n", Status::kBad},                 // not hex
      {"\r\n", Status::kBad},                   // no size at all
      {"-1\r\n", Status::kBad},
      {"5 junk\r\n", Status::kBad},             // neither blank nor extension
      {"5\nhello\r\n0\r\n\r\n", Status::kBad},  // bare LF
      {"5\r\nhello\n0\r\n\r\n", Status::kBad},
      {"0\r\nTrailer: t\n\r\n", Status::kBad},
      {"0\r\nno colon\r\n\r\n", Status::kBad},
      {"1;a\x01\r\nx\r\n0\r\n\r\n", Status::kBad},            // control byte in an extension
      {"ffffffffffffffffffff\r\n", Status::kBad},             // overflows any size
      {"0000000000000001\r\nx\r\n0\r\n\r\n", Status::kBad},   // too many digits
      {"1" + std::string(5000, ' ') + "\r\n", Status::kBad},  // endless size line
      {"0\r\n" + std::string(2000, 'a') + ": b\r\n\r\n", Status::kBad},  // trailer too big
      {"7fffffffffffffff"s.substr(0, 15) + "\r\n", Status::kTooLarge},   // absurd but valid
      {"b\r\n0123456789A\r\n0\r\n\r\n", Status::kTooLarge},              // one byte past the limit
      {"5\r\n01234\r\n6\r\n012345\r\n0\r\n\r\n", Status::kTooLarge},
      {"a\r\n0123456789\r\n0\r\n\r\n", Status::kDone},  // exactly the limit
  };
  for (const Case& c : cases) {
    for (std::size_t step : {1u, 4096u}) {
      EXPECT_EQ(Decode(c.in, step, 10).status, c.want) << c.in << " step " << step;
    }
  }
}

}  // namespace
}  // namespace brenvix::http

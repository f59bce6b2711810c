/*
 * Decodes a chunked body with a state machine that can stop and resume at any byte. Feed loops
 * over its input: a size line sets how much data follows, the data is copied out, its CRLF is
 * checked, and the next size line is awaited, until a zero size leads to the trailer section. An
 * unfinished line is kept in line_ between calls, so the caller passes each byte once and goes on
 * from `used`.
 */
#include "platform/http/chunked.h"

#include <algorithm>
#include <cstring>

namespace brenvix::http {
namespace {

// A chunk-size line with its extensions; far longer than any client sends.
constexpr std::size_t kMaxSizeLine = 4096;
// Fifteen hex digits keep every sum of sizes clear of overflow.
constexpr std::size_t kMaxSizeDigits = 15;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

}  // namespace

ChunkedDecoder::Status ChunkedDecoder::SizeLine(std::string_view line) {
  std::size_t digits = 0;
  std::uint64_t size = 0;
  while (digits < line.size() && HexValue(line[digits]) >= 0) {
    // Leading zeros count too, so a sixteenth digit fails even when the value is small.
    if (digits == kMaxSizeDigits) return Status::kBad;
    size = size * 16 + static_cast<std::uint64_t>(HexValue(line[digits]));
    ++digits;
  }
  if (digits == 0) return Status::kBad;
  // Extensions (";name=value") are allowed and ignored.
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && (rest.front() != ';' || HasControl(rest))) return Status::kBad;
  // Refused on the announced size, before the chunk's data is read: with a limit of 10 and 5 bytes
  // taken, a size of 6 makes 11 and fails.
  if (total_ + size > limit_) return Status::kTooLarge;
  left_ = size;
  state_ = size == 0 ? State::kTrailer : State::kData;
  return Status::kNeedMore;
}

ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view in, std::string& body,
                                            std::size_t& used) {
  used = 0;
  while (used < in.size()) {
    if (state_ == State::kData) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - used));
      body.append(in.data() + used, take);
      used += take;
      left_ -= take;
      total_ += take;
      if (left_ == 0) state_ = State::kDataEnd;
      continue;
    }
    // Here line_ only records whether the CR has been seen, so the pair may be split across two
    // calls; it must be empty again before the next size line.
    if (state_ == State::kDataEnd) {
      // Exactly CRLF after the data: anything else is known bad at once.
      const char want = line_.empty() ? '\r' : '\n';
      if (in[used] != want) return Status::kBad;
      ++used;
      if (want == '\r') {
        line_.push_back('\r');
      } else {
        line_.clear();
        state_ = State::kSize;
      }
      continue;
    }
    // A size line starts with a digit: no need to wait for its end.
    if (state_ == State::kSize && line_.empty() && HexValue(in[used]) < 0) return Status::kBad;
    // Every other state reads one line ending in CRLF.
    const std::size_t cap = state_ == State::kTrailer ? trailer_limit_ : kMaxSizeLine;
    const void* lf = std::memchr(in.data() + used, '\n', in.size() - used);
    std::size_t end =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - in.data()) : in.size();
    // The extra byte leaves room for the CR, which is stored with the line until its end is found.
    if (line_.size() + (end - used) > cap + 1) return Status::kBad;
    line_.append(in.data() + used, end - used);
    if (lf == nullptr) {
      used = in.size();
      return Status::kNeedMore;
    }
    used = end + 1;
    // Checked in line_ rather than in `in`, since the CR may have come with an earlier call.
    if (line_.empty() || line_.back() != '\r') return Status::kBad;
    line_.pop_back();
    Status st = Status::kNeedMore;
    switch (state_) {
      case State::kSize:
        st = SizeLine(line_);
        break;
      case State::kTrailer:
        if (line_.empty()) {
          line_.clear();
          return Status::kDone;
        }
        // Adds back the CRLF, so that many short trailer lines also count in full towards the
        // limit.
        trailer_bytes_ += line_.size() + 2;
        if (trailer_bytes_ > trailer_limit_ || HasControl(line_) ||
            line_.find(':') == std::string::npos) {
          return Status::kBad;
        }
        break;
      case State::kData:
      case State::kDataEnd:  // handled above
        break;
    }
    line_.clear();
    if (st != Status::kNeedMore) return st;
  }
  return Status::kNeedMore;
}

}  // namespace brenvix::http

// Decodes a chunked request body as its bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenvix::http {

class ChunkedDecoder {
 public:
  enum class Status {
    kNeedMore,  // every byte given was used; the body goes on
    kDone,      // the body (and its trailer section) ended
    kBad,       // malformed: 400, then close
    kTooLarge,  // the body passes `limit` bytes
  };

  // `limit`: the most body bytes kept; `trailer_limit`: the most bytes of
  // the trailer section (which is read and dropped).
  ChunkedDecoder(std::uint64_t limit, std::size_t trailer_limit)
      : limit_(limit), trailer_limit_(trailer_limit) {}

  // Consumes bytes of `in`, appending body bytes to `body`. `used` is how
  // many were consumed (all of them, unless the body ended or failed).
  Status Feed(std::string_view in, std::string& body, std::size_t& used);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer };
  Status SizeLine(std::string_view line);

  std::uint64_t limit_;
  std::size_t trailer_limit_;
  State state_ = State::kSize;
  std::string line_;        // a line split across reads
  std::uint64_t left_ = 0;  // bytes of the current chunk still to come
  std::uint64_t total_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace brenvix::http

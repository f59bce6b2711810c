/*
 * Packs a type, a length and a payload into one byte string and takes such frames back out of a
 * stream. Next has Fill gather the 5-byte header, checks the length it gives, and only then has
 * Fill gather the rest. Both work on buf_, where pos_ marks the first byte not yet returned, so
 * reads may end anywhere.
 */
#include "platform/derp/frame.h"

namespace brenvix::derp {

std::string EncodeFrame(FrameType type, std::string_view payload) {
  return EncodeFrame(type, payload, {});
}

std::string EncodeFrame(FrameType type, std::string_view head, std::string_view tail) {
  std::string out;
  out.reserve(5 + head.size() + tail.size());
  out += static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(head.size() + tail.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out.append(head);
  out.append(tail);
  return out;
}

Status FrameReader::Fill(std::size_t need) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char chunk[16384];
  while (buf_.size() - pos_ < need) {
    auto n = conn_.Read(chunk);
    if (!n) return Fail(n.error());
    buf_.append(chunk, *n);
  }
  return {};
}

Result<Frame> FrameReader::Next(std::size_t max_size) {
  if (auto st = Fill(5); !st) return Fail(st.error());
  const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  const std::uint32_t len = std::uint32_t(h[1]) << 24 | std::uint32_t(h[2]) << 16 |
                            std::uint32_t(h[3]) << 8 | std::uint32_t(h[4]);
  const auto type = static_cast<FrameType>(h[0]);
  if (len > max_size) return Failf("frame of {} bytes exceeds the limit of {}", len, max_size);
  if (auto st = Fill(5 + len); !st) return Fail(st.error());
  Frame f{type, buf_.substr(pos_ + 5, len)};
  pos_ += 5 + len;
  // Erasing moves the bytes that remain, so it is put off until more than 64 KiB are used up.
  if (pos_ > (64u << 10)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return f;
}

}  // namespace brenvix::derp

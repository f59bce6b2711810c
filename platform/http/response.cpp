/*
 * Collects an answer in memory; the status may change until the header counts as sent, which any
 * Write brings about, even an empty one.
 */
#include "platform/http/response.h"

namespace brenvix::http {

void BufferedWriter::WriteHeader(int status) {
  if (written_ || status <= 0) return;
  status_ = status;
}

std::size_t BufferedWriter::Write(std::string_view data) {
  written_ = true;
  body_.append(data);
  return data.size();
}

std::size_t BufferedWriter::WriteOwned(std::string data) {
  // Taking over the buffer would lose earlier bytes, so a non-empty body is appended to.
  if (!body_.empty()) return Write(data);
  written_ = true;
  body_ = std::move(data);
  return body_.size();
}

void BufferedWriter::Reset() {
  headers_.Clear();
  body_.clear();
  status_ = 200;
  written_ = false;
}

void BufferedWriter::CopyFrom(const BufferedWriter& other) {
  headers_ = other.headers_;
  body_ = other.body_;
  status_ = other.status_;
  written_ = other.written_;
}

}  // namespace brenvix::http

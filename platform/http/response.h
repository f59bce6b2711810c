// Writing an answer. Answers are held in memory until the request's chain
// has finished, so a step may still replace them (the time-out answer, the
// minimum failure duration).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace brenvix::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Records the status; the last call before the header is sent counts.
  virtual void WriteHeader(int status) = 0;
  // Marks the header as sent: later WriteHeader calls change nothing.
  virtual void WriteHeaderNow() = 0;
  // Appends to the body (sets status 200 if none was set); returns the count.
  virtual std::size_t Write(std::string_view data) = 0;
  // The same with bytes handed over, which a writer that keeps the body may
  // take instead of copying. Wrappers leave it alone: it goes through their
  // Write.
  virtual std::size_t WriteOwned(std::string data) { return Write(data); }
  // The status that is or will be sent: 200 until another is set.
  virtual int Status() const = 0;
  // True once the header was sent or a body byte written.
  virtual bool Written() const = 0;
  // Body bytes written so far.
  virtual std::int64_t Size() const = 0;
};

// The plain in-memory answer.
class BufferedWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void WriteHeaderNow() override { written_ = true; }
  std::size_t Write(std::string_view data) override;
  std::size_t WriteOwned(std::string data) override;
  int Status() const override { return status_; }
  bool Written() const override { return written_; }
  std::int64_t Size() const override { return static_cast<std::int64_t>(body_.size()); }

  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }
  // Forgets everything written: status 200, no header, no body.
  void Reset();
  // Replaces status, headers and body with another answer's.
  void CopyFrom(const BufferedWriter& other);

 private:
  Headers headers_;
  std::string body_;
  int status_ = 200;
  bool written_ = false;
};

// Passes everything to the writer it wraps.
class WriterWrapper : public ResponseWriter {
 public:
  explicit WriterWrapper(std::shared_ptr<ResponseWriter> inner) : inner_(std::move(inner)) {}
  Headers& Header() override { return inner_->Header(); }
  void WriteHeader(int status) override { inner_->WriteHeader(status); }
  void WriteHeaderNow() override { inner_->WriteHeaderNow(); }
  std::size_t Write(std::string_view data) override { return inner_->Write(data); }
  int Status() const override { return inner_->Status(); }
  bool Written() const override { return inner_->Written(); }
  std::int64_t Size() const override { return inner_->Size(); }

 protected:
  ResponseWriter& inner() { return *inner_; }

 private:
  std::shared_ptr<ResponseWriter> inner_;
};

}  // namespace brenvix::http

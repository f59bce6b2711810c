/*
 * Turns connection bytes into requests through a small state machine: the head, then a body of
 * known length or in chunks, then done. Feed drives it, lets StartBody choose the body state once
 * the head is parsed, and reads body bytes already buffered in the same call. After a ready
 * request the caller takes it and calls Reset before feeding the next.
 */
#include "platform/http/request_reader.h"

#include <algorithm>

#include "platform/http/connection_state.h"
#include "platform/http/url.h"

namespace brenvix::http {

// Leaves spare_ and head_ alone so that their room is reused. scan_ must return to zero, as its
// offsets count from the start of the current request's bytes.
void RequestReader::Reset() {
  state_ = State::kHead;
  scan_ = {};
  req_.reset();
  left_ = 0;
  chunked_.reset();
  keep_alive_ = true;
  refusal_ = 0;
}

void RequestReader::Recycle(std::shared_ptr<Request> req) {
  // The count is 1 only if the caller moved its pointer in and no one else holds the request;
  // otherwise clearing it would change a request still in use.
  if (!req || req.use_count() != 1) return;
  req->Reset();
  spare_ = std::move(req);
}

std::size_t RequestReader::RetainedBytes() const {
  std::size_t n = head_.fields.capacity() * sizeof(HeadField);
  if (req_) n += sizeof(Request) + req_->RetainedBytes();
  if (spare_) n += sizeof(Request) + spare_->RetainedBytes();
  return n;
}

RequestReader::Step RequestReader::Refuse(int status) {
  refusal_ = status;
  keep_alive_ = false;
  req_.reset();
  head_.DropFields();
  state_ = State::kDone;
  return Step::kRefuse;
}

RequestReader::Step RequestReader::Feed(std::string_view in, std::size_t& used) {
  used = 0;
  if (state_ == State::kHead) {
    // Until the head is complete nothing is used, so the caller must offer the same bytes again
    // with more behind them; scan_ relies on that.
    HeadStatus st = FindRequestHead(in, header_limit_, scan_);
    if (st == HeadStatus::kNeedMore) return Step::kNeedMore;
    if (st == HeadStatus::kComplete) st = ParseRequestHead(scan_.Head(in), head_);
    switch (st) {
      case HeadStatus::kComplete:
        break;
      case HeadStatus::kTooLarge:
        return Refuse(431);
      case HeadStatus::kBadVersion:
        return Refuse(505);
      default:
        return Refuse(400);
    }
    // The head's views point into `in`: the request takes its copies now.
    req_ = spare_ ? std::move(spare_) : std::make_shared<Request>();
    req_->method.assign(head_.method);
    req_->target.assign(head_.target);
    req_->version = head_.version;
    for (const HeadField& f : head_.fields) {
      req_->headers.Add(std::string(f.name), std::string(f.value));
    }
    // Copied: a head of many fields leaves no large list behind.
    head_.DropFields();
    // Parsed into the request's own strings, which keep their room.
    Target target{std::move(req_->path), std::move(req_->raw_path), std::move(req_->raw_query)};
    if (!ParseTarget(req_->target, target)) return Refuse(400);
    req_->path = std::move(target.path);
    req_->raw_path = std::move(target.raw_path);
    req_->raw_query = std::move(target.raw_query);
    keep_alive_ = head_.keep_alive;
    used = scan_.size;
    Step step = StartBody(in.substr(used));
    // kNeedMore here means a body is expected, so control falls through to read what is already
    // buffered.
    if (step != Step::kNeedMore) return step;
  }
  std::string_view rest = in.substr(used);
  if (state_ == State::kLength) {
    // The minimum is taken in 64 bits and never exceeds rest.size(), so the cast loses nothing.
    // With 5 bytes left and 8 buffered, 5 are taken and 3 stay for the next request.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
    req_->body.append(rest.data(), take);
    used += take;
    left_ -= take;
    if (left_ > 0) return Step::kNeedMore;
    state_ = State::kDone;
    return Step::kReady;
  }
  if (state_ == State::kChunked) {
    std::size_t n = 0;
    ChunkedDecoder::Status st = chunked_->Feed(rest, req_->body, n);
    used += n;
    switch (st) {
      case ChunkedDecoder::Status::kNeedMore:
        return Step::kNeedMore;
      case ChunkedDecoder::Status::kBad:
        return Refuse(400);
      case ChunkedDecoder::Status::kTooLarge:
        // What is left of the body stays unread: the connection closes
        // after the answer.
        req_->body.clear();
        // The excess shows only as chunks arrive, so the part already decoded is dropped to match
        // an overlong Content-Length: empty and truncated.
        req_->body_truncated = true;
        keep_alive_ = false;
        break;
      case ChunkedDecoder::Status::kDone:
        break;
    }
    state_ = State::kDone;
    return Step::kReady;
  }
  // Once the request is taken or refused, req_ is null and further calls use nothing until Reset.
  return state_ == State::kDone && req_ ? Step::kReady : Step::kNeedMore;
}

// Right after the head: decides how the body is read; `rest` is what is
// buffered beyond the head.
RequestReader::Step RequestReader::StartBody(std::string_view rest) {
  switch (head_.framing) {
    case BodyFraming::kNone:
      state_ = State::kDone;
      return Step::kReady;
    case BodyFraming::kLength:
      // Returns before the 100-continue question, so a client is not invited to send a body that
      // won't be read.
      if (head_.content_length > body_limit_) {
        req_->body_truncated = true;
        keep_alive_ = false;
        state_ = State::kDone;
        return Step::kReady;
      }
      left_ = head_.content_length;
      state_ = State::kLength;
      break;
    case BodyFraming::kChunked:
      chunked_.emplace(body_limit_, header_limit_);
      state_ = State::kChunked;
      break;
  }
  if (ConnectionState::SendsContinue(head_.version, head_.expect_continue, !rest.empty())) {
    return Step::kSendContinue;
  }
  return Step::kNeedMore;
}

}  // namespace brenvix::http

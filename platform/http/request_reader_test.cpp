/*
 * Drives RequestReader over whole byte streams and checks the requests, refusals and leftover
 * bytes, then checks the heads written for answers. ReadAll plays the server: it buffers pieces of
 * the wire, drops what the reader used, and resets the reader between requests until the
 * connection would close. Running one wire with different piece sizes shows that the result does
 * not depend on how the bytes were split. The test of retained memory calls the reader directly,
 * because it has to measure it after each Recycle.
 */
#include "platform/http/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/response_head.h"

namespace brenvix::http {
namespace {

using Step = RequestReader::Step;

// What one connection produced; requests and keep_alive run in parallel, one entry for each
// request read.
struct Read {
  std::vector<std::shared_ptr<Request>> requests;
  std::vector<bool> keep_alive;
  int refusal = 0;
  int continues = 0;
  std::string left;  // bytes not used when the connection ended
};

// Feeds `wire` in pieces of `step` bytes, as the server does, until the
// connection would close. With `recycle`, each request is handed back once
// read (a copy is kept), as the server does after answering it, after a
// step has marked it (a body limit, TLS).
Read ReadAll(std::string_view wire, std::size_t step, std::uint64_t body_limit = 16,
             bool recycle = false) {
  // Heads are limited to 256 bytes here, which the refusal cases exceed with runs of 300.
  RequestReader reader(256, body_limit);
  Read r;
  std::string buffered;
  std::size_t fed = 0;
  while (true) {
    std::size_t used = 0;
    Step st = reader.Feed(buffered, used);
    // Used bytes must go before the next Feed, or the reader would take them a second time as body
    // or as a new head.
    buffered.erase(0, used);
    if (st == Step::kRefuse) {
      r.refusal = reader.refusal();
      break;
    }
    if (st == Step::kReady) {
      std::shared_ptr<Request> req = reader.TakeRequest();
      if (recycle) {
        // The copy is made before the marks below are set, so a mark seen in a later request can
        // only have come through the recycled object.
        r.requests.push_back(std::make_shared<Request>(*req));
        req->body_limit = 1;
        req->tls = true;
        // Moved, so that the reader becomes the only owner; with a second owner Recycle would drop
        // the request and reuse would go untested.
        reader.Recycle(std::move(req));
      } else {
        r.requests.push_back(std::move(req));
      }
      // Read before Reset, which sets it back to true.
      r.keep_alive.push_back(reader.keep_alive());
      if (!reader.keep_alive()) break;
      reader.Reset();
      continue;
    }
    if (st == Step::kSendContinue) {
      ++r.continues;
      // Feeds again without adding bytes: the reader has left the head behind and now asks for the
      // body.
      continue;
    }
    // The reader wants more but the wire is used up, as when a client stops sending; an unfinished
    // request is not reported.
    if (fed == wire.size()) break;
    std::size_t n = std::min(step, wire.size() - fed);
    buffered.append(wire.substr(fed, n));
    fed += n;
  }
  // Joins what was buffered but unused with what was never fed, so the leftover is the same for
  // every piece size.
  r.left = buffered + std::string(wire.substr(fed));
  return r;
}

TEST(RequestReader, PipelinedRequestsWithEveryFramingAtAnySplit) {
  const std::string wire =
      "GET /a%20b?q=1 HTTP/1.1\r\nHost: x\r\nX-First: 1\r\n\r\n"
      "POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nNEVER READ";
  // Four requests cover no body, a known length, chunks and a closing request. Single bytes cross
  // every boundary, while 4096 puts the whole wire into one buffer, where reading must stop
  // exactly at the end of each request.
  for (bool recycle : {false, true}) {
    for (std::size_t step : {1u, 5u, 64u, 4096u}) {
      Read r = ReadAll(wire, step, 16, recycle);
      ASSERT_EQ(r.requests.size(), 4u) << step;
      EXPECT_EQ(r.requests[0]->path, "/a b");
      EXPECT_EQ(r.requests[0]->raw_query, "q=1");
      EXPECT_EQ(r.requests[0]->headers.Get("x-first"), "1");
      EXPECT_EQ(r.requests[1]->body, "hello");
      EXPECT_EQ(r.requests[2]->body, "abc");
      EXPECT_EQ(r.requests[3]->path, "/last");
      // Nothing of an earlier request stays in a reused one.
      for (std::size_t i = 1; i < r.requests.size(); ++i) {
        // The first request alone has a query and X-First, and ReadAll marks each recycled one
        // with body_limit and tls; any of these showing up later means that Recycle did not clear
        // it.
        const Request& q = *r.requests[i];
        EXPECT_TRUE(q.raw_query.empty() && q.raw_path.empty() && !q.headers.Has("x-first") &&
                    !q.body_limit && !q.tls && !q.body_truncated)
            << recycle << " " << i;
      }
      EXPECT_EQ(r.requests[3]->body, "");
      EXPECT_EQ(r.requests[3]->method, "GET");
      EXPECT_EQ(r.keep_alive, (std::vector<bool>{true, true, true, false}));
      EXPECT_EQ(r.refusal, 0);
      EXPECT_EQ(r.left, "NEVER READ") << step;
    }
  }
}

TEST(RequestReader, BodiesPastTheLimitAreLeftUnreadAndEndTheConnection) {
  for (const std::string wire : {
           "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n01234567890123456GET / "
           "HTTP/1.1\r\nHost: x\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
           "chunked\r\n\r\n11\r\n01234567890123456\r\n0\r\n"
           "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       }) {
    // Both bodies hold 17 bytes against the default limit of 16; the chunk size 11 is hexadecimal.
    // The GET behind them is already buffered, yet only one request may come out.
    Read r = ReadAll(wire, 4096);
    ASSERT_EQ(r.requests.size(), 1u) << wire;
    EXPECT_TRUE(r.requests[0]->body_truncated);
    EXPECT_TRUE(r.requests[0]->body.empty());
    EXPECT_FALSE(r.keep_alive[0]) << "what follows the refused body is not a request";
  }
}

TEST(RequestReader, ContinueIsAskedOnlyWhenTheBodyHasNotStarted) {
  const std::string head =
      "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  // The first piece ends exactly with the head, so no body byte has been seen and the client may
  // be waiting. With 4096 the body arrives in the same piece and the invitation would be
  // pointless.
  EXPECT_EQ(ReadAll(head + "ok", head.size()).continues, 1);
  Read eager = ReadAll(head + "ok", 4096);
  EXPECT_EQ(eager.continues, 0);
  ASSERT_EQ(eager.requests.size(), 1u);
  EXPECT_EQ(eager.requests[0]->body, "ok");
  EXPECT_EQ(
      ReadAll("PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 99\r\n\r\n",
              4096)
          .continues,
      0)
      << "a body past the limit is refused, not invited";
  EXPECT_EQ(ReadAll("PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", 4096)
                .continues,
            0)
      << "an HTTP/1.0 client cannot have asked";
}

// Whatever one request took (a head of a million bytes in tiny fields, one
// huge field, a long target, a large body), the reader keeps no more than a
// small request needs once it is done.
TEST(RequestReader, ALargeRequestLeavesNoLargeRoomBehind) {
  // kFew is the most the reader may keep, far below the megabyte that each large request takes.
  constexpr std::size_t kLimit = 1 << 20;
  constexpr std::size_t kFew = 16 * 1024;
  // Each field adds four bytes, and the 6 in the loop leaves room for one more field and the
  // closing CRLF, so the head ends just under kLimit. Its list of some 262,000 entries, each with
  // two views, takes more memory than the text itself.
  std::string many_fields = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (many_fields.size() + 6 < kLimit) many_fields += "a:\r\n";
  many_fields += "\r\n";
  const std::string cases[] = {
      many_fields,
      "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(kLimit - 100, 'c') + "\r\n\r\n",
      "GET /" + std::string(kLimit - 100, 'p') + "?" + std::string(50, 'q') +
          " HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 900000\r\n\r\n" + std::string(900000, 'b'),
  };
  const std::string small = "GET /next HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/7.88.1\r\n\r\n";
  for (const std::string& big : cases) {
    SCOPED_TRACE(big.substr(0, 40));
    RequestReader reader(kLimit, kLimit);
    // The small request reuses what the large one left, and the second large one must grow that
    // room again; the bound holds after all three.
    for (const std::string* wire : {&big, &small, &big}) {
      reader.Reset();
      std::size_t used = 0;
      ASSERT_EQ(reader.Feed(*wire, used), Step::kReady);
      std::shared_ptr<Request> req = reader.TakeRequest();
      // Compares addresses, to tell the large wire from the small one.
      if (wire == &big) {
        EXPECT_GT(req->RetainedBytes(), kLimit / 2) << "it did take room";
      }
      reader.Recycle(std::move(req));
      EXPECT_LT(reader.RetainedBytes(), kFew);
    }
  }
}

TEST(RequestReader, RefusalsCarryTheirStatus) {
  // The second wire never ends its head, so the limit must act on unfinished input. In the gzip
  // case the GET that follows must not surface as a request, since the end of the refused body is
  // unknown. The last chunk announces 5 bytes, and XX stands where its CRLF belongs.
  struct Case {
    std::string wire;
    int status;
  } cases[] = {
      {"GET /" + std::string(300, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(300, 'a'), 431},
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/3.0\r\n\r\n", 505},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled "
       "HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcdeXX", 400},
  };
  for (const Case& c : cases) {
    Read r = ReadAll(c.wire, 7);
    EXPECT_EQ(r.refusal, c.status) << c.wire;
    EXPECT_TRUE(r.requests.empty()) << c.wire;
  }
}

// Length, transfer coding and connection fields set by a handler are replaced by the real framing:
// 999 becomes 4, the size of the body. The call returns true for the answer with a body to send,
// and false for HEAD and for 101.
TEST(AnswerHead, FramesTheAnswerItself) {
  BufferedWriter a;
  a.Header().Set("content-length", "999");
  a.Header().Set("Transfer-Encoding", "chunked");
  a.Header().Set("Connection", "keep-alive");
  a.Header().Set("x-custom", "v");
  a.WriteHeader(404);
  a.Write("gone");
  std::string out;
  EXPECT_TRUE(WriteAnswerHead(a, {.version = 11, .keep_alive = false, .date = "D"}, out));
  EXPECT_EQ(out,
            "HTTP/1.1 404 Not Found\r\nX-Custom: v\r\nDate: D\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
            "Connection: close\r\n\r\n");

  out.clear();
  EXPECT_FALSE(WriteAnswerHead(a, {.version = 10, .head_request = true, .date = "D"}, out));
  EXPECT_NE(out.find("HTTP/1.0 404"), std::string::npos);
  EXPECT_NE(out.find("Content-Length: 4\r\n"), std::string::npos) << "HEAD tells the length";
  EXPECT_NE(out.find("Connection: keep-alive\r\n"), std::string::npos);

  // A 101 answer keeps its own Connection and Date and gets no Content-Length; even keep_alive
  // false must not add a close, which would contradict the upgrade.
  BufferedWriter up;
  up.Header().Set("Connection", "Upgrade");
  up.Header().Set("Date", "mine");
  up.WriteHeader(101);
  out.clear();
  EXPECT_FALSE(WriteAnswerHead(up, {.keep_alive = false, .date = "D"}, out));
  EXPECT_EQ(out, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nDate: mine\r\n\r\n");
  EXPECT_EQ(StatusText(599), "");
}

// A value as long as the whole head may be survives the round trip (the
// answer side echoes the client's request id, for example).
TEST(AnswerHead, LongValuesPassUnchanged) {
  BufferedWriter a;
  const std::string id(1 << 20, 'i');
  a.Header().Set("request-id", id);
  std::string out;
  WriteAnswerHead(a, {.date = "D"}, out);
  // The line end is part of the search, so a shortened value would not match.
  EXPECT_NE(out.find("Request-Id: " + id + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace brenvix::http

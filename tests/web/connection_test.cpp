// The requests of one connection: sizes, keep-alive and pipelining, bodies and their framing, answers
// that leave at once.
#include "web/front/connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "web/http_front.hpp"

namespace quillon {
namespace {

using testing::HttpConnection;
using testing::HttpFront;
using testing::httpRequest;
using testing::fields;
using testing::kChunkedCount;
using testing::kGetHeader;
using testing::repeated;

// What a request may send before and after its body: enough for any real client, and no more, since the
// server holds it in memory.
struct SizeCase {
  const char* name;
  std::string request;
  int status;
  friend void PrintTo(const SizeCase& row, std::ostream* out) { *out << row.name; }
};


const SizeCase kSizeCases[] = {
    {"HeaderOfNearly64KiB", kGetHeader + "kvSessionId: " + std::string(40 * 1024, 's') + "\r\n" + fields(90, 200) + "\r\n", 200},
    {"HeaderBeyond64KiB", kGetHeader + fields(2, 33 * 1024) + "\r\n", 431},
    {"HundredFields", kGetHeader + fields(99) + "\r\n", 200},
    {"HundredAndOneFields", kGetHeader + fields(100) + "\r\n", 431},
    {"QuarterMillionEmptyFields", kGetHeader + repeated("a:\r\n", 250000) + "\r\n", 431},
    {"TrailerOf32Fields", kChunkedCount + "0\r\n" + fields(32) + "\r\n", 200},
    {"TrailerOf33Fields", kChunkedCount + "0\r\n" + fields(33) + "\r\n", 431},
    {"TrailerBeyond8KiB", kChunkedCount + "0\r\n" + fields(3, 3 * 1024) + "\r\n", 431},
    {"TrailerThatNeverEnds", kChunkedCount + "0\r\n" + repeated("a: b\r\n", 40000), 431},
    {"ChunkExtensionThatNeverEnds", kChunkedCount + "1;x=" + std::string(200 * 1024, 'a'), 400},
};

class RequestSize : public HttpFront, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RequestSize, IsServedOrRefusedWithTheConnection) {
  const auto& row = GetParam();
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send(row.request));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, row.status) << answer->body;
  if (row.status == 200) return;
  const auto reason = row.status == 431 ? "Request Header Fields Too Large" : "Bad Request";
  EXPECT_EQ(answer->body, std::string("{\"message\":\"") + reason + "\"}\n");
  EXPECT_TRUE(connection.closedByPeer());
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestSize, ::testing::ValuesIn(kSizeCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(HttpFront, AFieldBeyondWhatTheParserHoldsIsRefusedNotDropped) {
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send("GET /header HTTP/1.1\r\nHost: 127.0.0.1\r\nkvSessionId: " + std::string(70 * 1024, 's') +
                              "\r\n\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431);
  EXPECT_EQ(answer->body, "{\"message\":\"Request Header Fields Too Large\"}\n");
  EXPECT_TRUE(connection.closedByPeer());
}

TEST_F(HttpFront, OneConnectionServesRequestAfterRequest) {
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection.send("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto answer = connection.read();
    ASSERT_TRUE(answer) << "request " << i;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("connection"), "");
  }
  ASSERT_TRUE(connection.send("POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nabcde"));
  auto counted = connection.read();
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->body, "5\n");
  // A request pipelined behind another is answered too.
  ASSERT_TRUE(connection.send("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /fail HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(connection.read()->status, 200);
  EXPECT_EQ(connection.read()->status, 500);
}


// A client acknowledges an answer late (delayed ACK: at least 40 ms on Linux, up to 200 ms on Windows) when it
// has nothing to send back. An answer held back until then makes each exchange on a kept-alive connection take
// that long: one that left in two pieces (the second waits for the first's acknowledgement), and, without
// TCP_NODELAY, the second of two pipelined answers. A busy machine slows some exchanges, not most of them, so
// the median of 20 tells a held-back answer from a slow moment.
class PromptAnswers : public HttpFront {
 protected:
  // The median time of `rounds` exchanges on one connection, each sending `requests` and reading `answers`.
  static std::chrono::steady_clock::duration medianExchange(const std::string& requests, int answers) {
    HttpConnection connection(port_);
    EXPECT_TRUE(connection.connected());
    // The first answer is not timed: under wine a process's first connection pays for looking up its owner.
    EXPECT_TRUE(connection.send(kRequest));
    EXPECT_TRUE(connection.read());
    constexpr int kRounds = 20;
    std::vector<std::chrono::steady_clock::duration> took;
    for (int round = 0; round < kRounds; ++round) {
      const auto began = std::chrono::steady_clock::now();
      if (!connection.send(requests)) break;
      bool answered = true;
      for (int i = 0; i < answers && answered; ++i) {
        auto answer = connection.read();
        answered = answer && answer->status == 200;
      }
      if (!answered) break;
      took.push_back(std::chrono::steady_clock::now() - began);
    }
    EXPECT_EQ(took.size(), static_cast<std::size_t>(kRounds)) << "an exchange was not answered";
    if (took.empty()) return std::chrono::hours(1);
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
  }

  static inline const std::string kRequest = "GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // A held-back answer takes at least Linux's shortest delayed acknowledgement, 40 ms (the client side of
  // wine's sockets is Linux's too); a prompt one is well below 30 ms even on a busy machine.
  static constexpr auto kPrompt = std::chrono::milliseconds(30);
};

TEST_F(PromptAnswers, KeptAliveAnswersDoNotWaitForTheClientsAcknowledgement) {
  EXPECT_LT(medianExchange(kRequest, 1), kPrompt);
}

TEST_F(PromptAnswers, PipelinedAnswersDoNotWaitForTheClientsAcknowledgement) {
  EXPECT_LT(medianExchange(kRequest + kRequest, 2), kPrompt);
}

TEST_F(HttpFront, AnUnreadBodyEndsTheConnection) {
  HttpConnection connection(port_);
  const std::string body(100000, 'x');
  ASSERT_TRUE(connection.send("POST /refuse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + body +
                              "GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->header("connection"), "close");
  // The body is never parsed as the next request.
  EXPECT_TRUE(connection.closedByPeer());
}

TEST_F(HttpFront, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
  HttpConnection refused(port_);
  ASSERT_TRUE(refused.send("POST /refuse HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n"));
  auto final = refused.read();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, 403) << "no 100 Continue before the refusal";

  HttpConnection accepted(port_);
  ASSERT_TRUE(accepted.send("POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  auto interim = accepted.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(accepted.send("abc"));
  auto counted = accepted.read();
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->body, "3\n");
}

TEST_F(HttpFront, ChunkedBodiesAreReadWhole) {
  HttpConnection connection(port_);
  std::string request = "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 1; i <= 50; ++i) {
    char size[16];
    std::snprintf(size, sizeof size, "%x\r\n", i * 1000);
    request += size + std::string(static_cast<std::size_t>(i * 1000), 'c') + "\r\n";
  }
  request += "0\r\n\r\n";
  ASSERT_TRUE(connection.send(request));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, std::to_string(1000 * 50 * 51 / 2) + "\n");
}

// A client that sends its body in 1-byte chunks: the handler still gets it in reads of whatever has arrived,
// each up to its buffer, not a read (and a write to the file) per byte.
TEST_F(HttpFront, TinyChunksReachTheHandlerInLargeReads) {
  HttpConnection connection(port_);
  constexpr int kBytes = 64 * 1024;
  std::string request = "POST /reads HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < kBytes; ++i) request += "1\r\nc\r\n";
  request += "0\r\n\r\n";
  ASSERT_TRUE(connection.send(request));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  long long reads = 0;
  long long bytes = 0;
  ASSERT_EQ(std::sscanf(answer->body.c_str(), "\"%lld %lld\"", &reads, &bytes), 2) << answer->body;
  EXPECT_EQ(bytes, kBytes);
  // The request is 384 KiB on the wire: a few dozen socket reads at most, however they fall.
  EXPECT_LE(reads, kBytes / 100) << "reads for " << kBytes << " bytes";
}

TEST_F(HttpFront, AGigabyteBodyPassesWithoutASizeLimit) {
  // Wine's sockets move a few MB a second, so there a GiB takes minutes; 64 MiB is still far beyond any
  // limit a parser would have by default.
  const bool underWine = std::getenv("QUILLON_UNDER_WINE") != nullptr;
  const std::int64_t kSize = (underWine ? 64LL : 1024LL) * 1024 * 1024;
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"));
  const std::string block(1024 * 1024, 'g');
  for (std::int64_t sent = 0; sent < kSize; sent += static_cast<std::int64_t>(block.size())) {
    ASSERT_TRUE(connection.send(block));
  }
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, std::to_string(kSize) + "\n");
}

TEST_F(HttpFront, GarbageGetsABadRequestAndTheConnectionEnds) {
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send("NOT HTTP AT ALL\r\n\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "{\"message\":\"Bad Request\"}\n");
  EXPECT_EQ(answer->header("content-type"), "application/json; charset=UTF-8");
  EXPECT_TRUE(connection.closedByPeer());
}


TEST_F(HttpFront, ATrailerFieldBeyondWhatTheParserHoldsIs431) {
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(70 * 1024, 't') + "\r\n\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431);
  EXPECT_EQ(answer->body, "{\"message\":\"Request Header Fields Too Large\"}\n");
}

// A trailer may not say how long the body was (RFC 9110 6.5.1): the request is malformed, the client's fault.
TEST_F(HttpFront, AContentLengthInATrailerIsABadRequest) {
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\nabc\r\n0\r\nContent-Length: 3\r\n\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "{\"message\":\"Bad Request\"}\n");
}

}  // namespace
}  // namespace quillon

#include "web/front/server.hpp"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/http_client.hpp"
#include "support/limited_server.hpp"

namespace quillon {
namespace {

using testing::HttpConnection;
using testing::httpRequest;

// Each limit its own value, so that a fault of one cannot pass for another, and each 2.5 s from the next: a
// busy machine that ends a connection late (its watchdog, its scheduler) stays within kLate of the limit, and
// an end that late is still no other limit's.
constexpr web::Limits kLimits{.header = std::chrono::milliseconds(1500),
                              .idle = std::chrono::milliseconds(9000),
                              .bodyStall = std::chrono::milliseconds(4000),
                              .write = std::chrono::milliseconds(6500),
                              .connections = 32,
                              .connectionsPerUser = 32};
constexpr auto kLate = std::chrono::milliseconds(2400);
// A timer's end comes a little early at most: rounding of the clock.
constexpr auto kEarly = std::chrono::milliseconds(300);

// One server for the whole suite, on a port the system picks; it serves until the test program ends.
class HttpFront : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (server_ != nullptr) return;
    // The service's limits, shortened so that the hostile clients below end within moments.
    server_ = new web::Server(kLimits);
    server_->addRoute("GET", "/text", [](web::Exchange& exchange) {
      return exchange.answer(200, makeText("Größe <1> & \"zwei\""));
    });
    server_->addRoute("GET", "/large", [](web::Exchange& exchange) {
      return exchange.answer(200, makeText(std::string(1024 * 1024, 'l')));
    });
    server_->addRoute("GET", "/header", [](web::Exchange& exchange) {
      return exchange.answer(200, makeText(exchange.header("kvSessionId") + "|" + exchange.header("kvPublicUrl")));
    });
    server_->addRoute("GET", "/fail", [](web::Exchange&) -> std::expected<void, Error> {
      return std::unexpected(makeError("secret detail"));
    });
    server_->addRoute("GET", "/fail-after-answer", [](web::Exchange& exchange) -> std::expected<void, Error> {
      (void)exchange.answer(201, makeText("done"));
      return std::unexpected(makeError("late"));
    });
    server_->addRoute("POST", "/count", [](web::Exchange& exchange) -> std::expected<void, Error> {
      // Like the upload's buffer: never zeroed, so only what a body fills is memory in use.
      constexpr std::size_t kSize = 256 * 1024;
      const auto buffer = std::make_unique_for_overwrite<char[]>(kSize);
      std::int64_t total = 0;
      for (;;) {
        auto got = exchange.readBody({buffer.get(), kSize});
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        total += static_cast<std::int64_t>(*got);
      }
      return exchange.answer(200, Value{total});
    });
    server_->addRoute("POST", "/refuse", [](web::Exchange& exchange) {
      return exchange.answer(403, makeText("Falsche Anmeldedaten"));
    });
    server_->addRoute("DELETE", "/count", [](web::Exchange& exchange) { return exchange.answer(200, Value{}); });
    auto bound = server_->bind(0);
    ASSERT_TRUE(bound) << bound.error().text;
    port_ = *bound;
    std::thread([] { (void)server_->serve(); }).detach();
    // Under wine a process's first connection pays for looking up its owner in the whole machine's TCP table,
    // seconds on a machine that has just made many connections; that is paid here, before any test's clock.
    ASSERT_TRUE(httpRequest(port_, "GET", "/text"));
  }

  static inline web::Server* server_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(HttpFront, AnswersAreJsonWithALineBreak) {
  auto answer = httpRequest(port_, "GET", "/text");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("content-type"), "application/json; charset=UTF-8");
  EXPECT_EQ(answer->body, "\"Größe \\u003c1\\u003e \\u0026 \\\"zwei\\\"\"\n");
}

struct DefaultCase {
  const char* name;
  const char* method;
  const char* target;
  int status;
  const char* body;
  const char* allow;
  friend void PrintTo(const DefaultCase& row, std::ostream* out) { *out << row.name; }
};
const DefaultCase kDefaultCases[] = {
    {"UnknownPath", "GET", "/nowhere", 404, "{\"message\":\"Not Found\"}\n", ""},
    {"PathsMatchExactly", "GET", "/text/", 404, "{\"message\":\"Not Found\"}\n", ""},
    {"WrongMethod", "POST", "/text", 405, "{\"message\":\"Method Not Allowed\"}\n", "GET"},
    {"WrongMethodNamesAllOfThePath", "GET", "/count", 405, "{\"message\":\"Method Not Allowed\"}\n", "POST, DELETE"},
    {"HandlerError", "GET", "/fail", 500, "{\"message\":\"Internal Server Error\"}\n", ""},
    {"HandlerErrorPretty", "GET", "/fail?pretty", 500, "{\n  \"message\": \"Internal Server Error\"\n}\n", ""},
    {"PrettyWithValue", "GET", "/nowhere?a=1&pretty=0", 404, "{\n  \"message\": \"Not Found\"\n}\n", ""},
    {"QueryTakesNoPartInRouting", "GET", "/fail?x=/text", 500, "{\"message\":\"Internal Server Error\"}\n", ""},
    {"ErrorAfterAnAnswerChangesNothing", "GET", "/fail-after-answer", 201, "\"done\"\n", ""},
    {"HeadGetsTheStatusOnly", "HEAD", "/nowhere", 404, "", ""},
};

class DefaultAnswer : public HttpFront, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultAnswer, HasStatusBodyAndAllow) {
  const auto& row = GetParam();
  auto answer = httpRequest(port_, row.method, row.target);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, row.status);
  EXPECT_EQ(answer->body, row.body);
  EXPECT_EQ(answer->header("allow"), row.allow);
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultAnswer, ::testing::ValuesIn(kDefaultCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(HttpFront, HeadersMatchInAnyCaseAndMissingOnesAreEmpty) {
  auto answer = httpRequest(port_, "GET", "/header", "KVSESSIONID: abc\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "\"abc|\"\n");
}

// What a request may send before and after its body: enough for any real client, and no more, since the
// server holds it in memory.
struct SizeCase {
  const char* name;
  std::string request;
  int status;
  friend void PrintTo(const SizeCase& row, std::ostream* out) { *out << row.name; }
};

std::string fields(std::size_t count, std::size_t valueSize = 1) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "X-F" + std::to_string(i) + ": " + std::string(valueSize, 'f') + "\r\n";
  return text;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

const std::string kGetHeader = "GET /header HTTP/1.1\r\nHost: 127.0.0.1\r\n";
const std::string kChunkedCount = "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";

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

TEST_F(HttpFront, ConcurrentConnectionsAreServedSideBySide) {
  constexpr int kClients = 16;
  std::vector<std::thread> clients;
  std::vector<int> answered(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      HttpConnection connection(port_);
      for (int round = 0; round < 20; ++round) {
        const std::string body(static_cast<std::size_t>(1000 + i), 'c');
        if (!connection.send("POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body)) {
          return;
        }
        auto answer = connection.read();
        if (answer && answer->body == std::to_string(body.size()) + "\n") ++answered[static_cast<std::size_t>(i)];
      }
    });
  }
  for (auto& client : clients) client.join();
  for (const int count : answered) EXPECT_EQ(count, 20);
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

TEST_F(HttpFront, ListensOnLoopbackOnly) {
  for (const auto& address : server_->addresses()) {
    EXPECT_TRUE(address.starts_with("127.0.0.1:") || address.starts_with("[::1]:")) << address;
  }
}

TEST_F(HttpFront, AnswersOnIpv6LoopbackWhereTheMachineHasIt) {
  const auto addresses = server_->addresses();
  if (addresses.size() < 2) GTEST_SKIP() << "no IPv6 on loopback here";
  HttpConnection connection(port_, "::1");
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(connection.read()->status, 200);
}

// Request smuggling: a body whose length the server cannot know must never be read as the next request.
struct FramingCase {
  const char* name;
  const char* transferEncoding;
  int status;
  friend void PrintTo(const FramingCase& row, std::ostream* out) { *out << row.name; }
};
const FramingCase kFramingCases[] = {
    {"UnknownCoding", "xchunked", 400},
    {"ChunkedNotLast", "chunked, identity", 400},
    {"ChunkedTwice", "chunked, chunked", 400},
    {"Empty", "", 400},
    {"OtherCodingBeforeChunked", "gzip, chunked", 501},
};

class Framing : public HttpFront, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, IsRefusedAndWhatFollowsIsNeverARequest) {
  HttpConnection connection(port_);
  const std::string smuggled = "GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(connection.send(std::string("POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: ") +
                              GetParam().transferEncoding + "\r\n\r\n" + smuggled));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, GetParam().status);
  EXPECT_EQ(answer->body, GetParam().status == 400 ? "{\"message\":\"Bad Request\"}\n" : "{\"message\":\"Not Implemented\"}\n");
  EXPECT_TRUE(connection.closedByPeer()) << "a second answer came";
}

INSTANTIATE_TEST_SUITE_P(Cases, Framing, ::testing::ValuesIn(kFramingCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(HttpFront, AnAbsoluteTargetIsRoutedByItsPath) {
  const std::string host = "http://127.0.0.1:" + std::to_string(port_);
  for (const std::string& target : {host + "/text", host + "/text?pretty", std::string("HTTP://LOCALHOST/text")}) {
    SCOPED_TRACE(target);
    auto answer = httpRequest(port_, "GET", target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  auto root = httpRequest(port_, "GET", host);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 404);
}

// The host in an absolute target stands for the Host header, and is checked like it.
TEST_F(HttpFront, AnAbsoluteTargetForAnotherHostIsRefused) {
  for (const std::string authority : {"evil.example", "127.0.0.1:1", "user@127.0.0.1"}) {
    SCOPED_TRACE(authority);
    auto answer = httpRequest(port_, "GET", "http://" + authority + "/text");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, "\"Unzulässiger Host " + authority + "\"\n");
  }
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

// Web pages in the user's browser reach the port too; only the add-in's way of calling gets through.
struct CallerCase {
  const char* name;
  std::string host;    // empty: no Host header
  std::string origin;  // empty: no Origin header
  const char* refusal;  // nothing when the request passes
};

class Caller : public HttpFront, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(Caller, IsServedOnlyFromLoopbackNamesAndOrigins) {
  const auto& row = GetParam();
  auto fill = [](std::string text) {
    const auto at = text.find("<port>");
    if (at != std::string::npos) text.replace(at, 6, std::to_string(port_));
    return text;
  };
  const std::string host = fill(row.host), origin = fill(row.origin);
  std::string request = "GET /text HTTP/1.1\r\n";
  if (row.host != "-") request += "Host: " + host + "\r\n";
  if (!row.origin.empty()) request += "Origin: " + origin + "\r\n";
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send(request + "\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  if (row.refusal == nullptr) {
    EXPECT_EQ(answer->status, 200) << answer->body;
  } else {
    EXPECT_EQ(answer->status, 403);
    // Built by appending: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string&& here.
    std::string expected = "\"";
    expected += fill(row.refusal);
    expected += "\"\n";
    EXPECT_EQ(answer->body, expected);
  }
}

const CallerCase kCallerCases[] = {
    {"Ipv4", "127.0.0.1", "", nullptr},
    {"Ipv4WithPort", "127.0.0.1:<port>", "", nullptr},
    {"Localhost", "localhost:<port>", "", nullptr},
    {"LocalhostUpperCase", "LOCALHOST", "", nullptr},
    {"Ipv6", "[::1]:<port>", "", nullptr},
    {"LoopbackOrigin", "127.0.0.1", "http://localhost:3000", nullptr},
    {"LoopbackOriginIpv6", "127.0.0.1", "http://[::1]", nullptr},
    {"RebindingName", "evil.example:<port>", "", "Unzulässiger Host evil.example:<port>"},
    {"OtherInterface", "192.0.2.7:<port>", "", "Unzulässiger Host 192.0.2.7:<port>"},
    {"OtherPort", "127.0.0.1:1", "", "Unzulässiger Host 127.0.0.1:1"},
    {"EmptyHost", "", "", "Unzulässiger Host "},
    {"UserInfo", "user@127.0.0.1", "", "Unzulässiger Host user@127.0.0.1"},
    {"LoopbackAsPrefix", "127.0.0.1.evil.example", "", "Unzulässiger Host 127.0.0.1.evil.example"},
    {"ForeignOrigin", "127.0.0.1", "https://evil.example", "Unzulässiger Ursprung https://evil.example"},
    {"NullOrigin", "127.0.0.1", "null", "Unzulässiger Ursprung null"},
    {"OriginWithUserInfo", "127.0.0.1", "http://127.0.0.1@evil.example", "Unzulässiger Ursprung http://127.0.0.1@evil.example"},
    {"OriginOfAnotherScheme", "127.0.0.1", "file://localhost", "Unzulässiger Ursprung file://localhost"},
    {"OriginWithAPath", "127.0.0.1", "http://localhost/x", "Unzulässiger Ursprung http://localhost/x"},
    {"OriginWithoutANumberForPort", "127.0.0.1", "http://localhost:x", "Unzulässiger Ursprung http://localhost:x"},
    {"SecondOriginForeign", "127.0.0.1", "http://localhost\r\nOrigin: https://evil.example",
     "Unzulässiger Ursprung https://evil.example"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Caller, ::testing::ValuesIn(kCallerCases),
                         [](const auto& row) { return std::string(row.param.name); });

// HTTP/1.1 requires a Host (RFC 9112 7.2), and a request without one names no host that could be checked;
// HTTP/1.0 had none, and its clients pass.
TEST_F(HttpFront, AnHttp11RequestWithoutHostIsBadAndHttp10Passes) {
  {
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.send("GET /text HTTP/1.1\r\n\r\n"));
    auto answer = connection.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "{\"message\":\"Bad Request\"}\n");
    EXPECT_TRUE(connection.closedByPeer());
  }
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send("GET /text HTTP/1.0\r\n\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpFront, AForeignCallerGetsNoContinueAndNoBodyIsRead) {
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /count HTTP/1.1\r\nHost: evil.example\r\nExpect: 100-continue\r\n"
                              "Content-Length: 1000000\r\n\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, "\"Unzulässiger Host evil.example\"\n");
  EXPECT_TRUE(connection.closedByPeer());
}

// Clients that hold the server without finishing anything. Each is ended within its limit, and meanwhile
// and afterwards an ordinary request is answered at once.
class HostileClient : public HttpFront {
 protected:
  void expectPromptAnswer(const char* when) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = httpRequest(port_, "GET", "/text");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer) << when;
    EXPECT_NE(answer->status, 0) << when;
    EXPECT_LT(took, std::chrono::seconds(1)) << when;
  }
  // The server ends the connection at `limit` after it began: not before, and not so late that another
  // limit could have ended it.
  static void expectEndedAt(HttpConnection& connection, std::chrono::steady_clock::time_point began,
                            std::chrono::milliseconds limit) {
    EXPECT_TRUE(connection.closedByPeer());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, limit - kEarly);
    EXPECT_LE(took, limit + kLate);
  }
};

// A connection that never sends a byte is held no longer than a header that never ends.
TEST_F(HostileClient, ASilentConnectionIsClosedAtTheHeaderLimit) {
  const auto began = std::chrono::steady_clock::now();
  HttpConnection idle(port_);
  ASSERT_TRUE(idle.connected());
  expectPromptAnswer("while idle");
  expectEndedAt(idle, began, kLimits.header);
  expectPromptAnswer("after");
}

// Between requests a kept-alive connection may idle longer than a header may take, but not for ever.
TEST_F(HostileClient, AKeptAliveConnectionIsClosedAtTheIdleLimit) {
  HttpConnection kept(port_);
  ASSERT_TRUE(kept.send("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = kept.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const auto answered = std::chrono::steady_clock::now();
  expectEndedAt(kept, answered, kLimits.idle);
  expectPromptAnswer("after");
}

TEST_F(HostileClient, AHeaderSentByteByByteHasOneLimitInAll) {
  HttpConnection slow(port_);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.send("GET /text HTTP/1.1\r\n"));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && slow.send("X")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  expectPromptAnswer("while the header trickles");
  expectEndedAt(slow, began, kLimits.header);
  stop = true;
  trickle.join();
  expectPromptAnswer("after");
}

// Requests for large answers sent one after the other without reading a single answer: the answers fill the
// buffers of both directions and the server's write waits. The write limit ends the connection, and the
// sender with it.
TEST_F(HostileClient, AClientThatTakesNoAnswersIsClosedAtTheWriteLimit) {
  // On the heap: should the server never end the connection, the blocked sender keeps using it.
  auto* greedy = new HttpConnection(port_);
  const std::string burst = repeated("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 100);
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> sending{true};
  std::thread sender([&sending, greedy, &burst] {
    while (greedy->send(burst)) {
    }
    sending = false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  expectPromptAnswer("while the answers pile up");
  const auto deadline = began + kLimits.write + kLate;
  while (sending && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (sending) {
    sender.detach();
    FAIL() << "the connection is still open after the write limit";
  }
  sender.join();
  delete greedy;
  EXPECT_GE(std::chrono::steady_clock::now() - began, kLimits.write - kEarly);
  expectPromptAnswer("after");
}

TEST_F(HostileClient, AStalledBodyEndsTheRequest) {
  HttpConnection stalled(port_);
  ASSERT_TRUE(stalled.send("POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n0123456789"));
  const auto began = std::chrono::steady_clock::now();
  expectPromptAnswer("while the body stalls");
  // The limit shuts the connection down, so the handler's read fails and its failure answer finds the
  // connection gone: the client gets no answer, only the end of the connection.
  auto answer = stalled.read();
  EXPECT_FALSE(answer) << "status " << answer->status;
  const auto took = std::chrono::steady_clock::now() - began;
  // The body's own limit, not the header's.
  EXPECT_GE(took, kLimits.bodyStall - kEarly);
  EXPECT_LE(took, kLimits.bodyStall + kLate);
  expectPromptAnswer("after");
}

TEST_F(HostileClient, ConnectionsBeyondTheBoundAreTurnedAway) {
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (std::size_t i = 0; i < kLimits.connections; ++i) {
    held.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(held.back()->connected());
  }
  auto refused = httpRequest(port_, "GET", "/text");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "{\"message\":\"Service Unavailable\"}\n");
  held.clear();
  // The server notices the closed connections as their reads end, a moment later on a loaded machine.
  std::optional<testing::HttpAnswer> answer;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    answer = httpRequest(port_, "GET", "/text");
    if (answer && answer->status == 200) break;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << "the closed connections still count";
}

// Every slot held by a client that stopped in the middle of its header: once the header limit has passed,
// the slots are free again and a newcomer is served, not turned away. (A FIN to the stalled clients is not
// enough: on Windows shutting a socket down does not end a read blocked on it in another thread.)
TEST_F(HostileClient, SlotsOfStalledHeadersAreFreeAfterTheLimit) {
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (std::size_t i = 0; i < kLimits.connections; ++i) {
    held.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(held.back()->send("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Halb"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto refused = httpRequest(port_, "GET", "/text");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // The stalled clients keep their sockets open: only the server can free the slots, and it does so at the
  // header limit, which a busy machine may pass by a moment.
  std::this_thread::sleep_for(kLimits.header);
  std::optional<testing::HttpAnswer> answer;
  for (const auto until = std::chrono::steady_clock::now() + kLate; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    answer = httpRequest(port_, "GET", "/text");
    if (answer && answer->status == 200) break;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << "the stalled headers still hold their places after the header limit";
  expectPromptAnswer("after the header limit, the stalled clients still connected");
}

// One program's connections, each sending what the row says, all at once. Meanwhile an ordinary client is
// served within a second, and the process, server and clients together, stays within the memory the
// README promises for the service.
struct AttackCase {
  const char* name;
  // What each connection sends before it stalls: `start`, then `piece` `times` times. Wine's sockets are
  // slow, so under wine an endless piece is sent an eighth as often: still twice what any limit admits.
  std::string start;
  std::string piece;
  std::size_t times;
  bool readsAnswer;  // an attack that idles between requests reads its answer first
  friend void PrintTo(const AttackCase& row, std::ostream* out) { *out << row.name; }
};

const std::string kStalledUpload = "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n";

const AttackCase kAttackCases[] = {
    {"HeadersOfEmptyFields", "GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n", "a:\r\n", 250000, false},
    {"HeadersThatStopShortOfTheLimit", kStalledUpload + "X-Halb: " + std::string(63 * 1024, 'h'), "", 0, false},
    {"WholeHeadersOfTheMostFieldsAndAStalledBody", kStalledUpload + fields(98, 600) + "\r\n", "", 0, false},
    {"ChunkExtensionsThatNeverEnd", kChunkedCount + "1;x=", "a", 1024 * 1024, false},
    {"TrailersThatNeverEnd", kChunkedCount + "0\r\n", "a: b\r\n", 170000, false},
    {"KeptAliveConnectionsThatIdle", "GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", 0, true},
};

class MemoryBudget : public ::testing::TestWithParam<AttackCase> {
 protected:
  static constexpr std::size_t kAttackers = 512;
  static constexpr std::uint64_t kBudget = 128ull * 1024 * 1024;

  // Wine holds about 1 MiB resident for every thread (its own stacks beside the program's), which Windows
  // does not: a thread there costs the few pages of stack it uses. So under wine the budget is for what
  // the peak holds beyond as many threads that do nothing, measured first in the same process.
  static std::uint64_t wineThreadCost(std::size_t threads) {
    if (std::getenv("QUILLON_UNDER_WINE") == nullptr) return 0;
    const std::uint64_t before = platform::peakResidentBytes();
    std::atomic<bool> go{false};
    std::vector<std::thread> idle;
    for (std::size_t i = 0; i < threads; ++i) idle.emplace_back([&go] {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    go = true;
    for (auto& thread : idle) thread.join();
    return platform::peakResidentBytes() - before;
  }
};

TEST_P(MemoryBudget, HoldsWhileAnotherClientIsServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory is no measure of what the service holds";
#endif
  const auto& row = GetParam();
  const std::uint64_t threadCost = wineThreadCost(kAttackers + 1);
  const std::size_t times = std::getenv("QUILLON_UNDER_WINE") != nullptr ? row.times / 8 : row.times;
  const std::string bytes = row.start + repeated(row.piece, times);
  // The service's bounds, with room for the ordinary client beside one user's 512 connections; the limits
  // long enough that the attack is still on when the client comes.
  web::Limits limits;
  limits.header = limits.bodyStall = limits.write = std::chrono::seconds(20);
  limits.connections = limits.connectionsPerUser = kAttackers + 8;
  const std::uint16_t port = testing::startLimitedServer(limits);
  ASSERT_NE(port, 0);

  std::vector<std::unique_ptr<HttpConnection>> attackers;
  for (std::size_t i = 0; i < kAttackers; ++i) {
    attackers.push_back(std::make_unique<HttpConnection>(port));
    ASSERT_TRUE(attackers.back()->send(bytes)) << "connection " << i;
    if (row.readsAnswer) {
      ASSERT_TRUE(attackers.back()->read()) << "connection " << i;
    }
  }
  // The attack is on once the server has taken every connection. Wine makes a thread, and moves a socket's
  // bytes, in milliseconds rather than microseconds, so there taking 512 connections (and refusing them)
  // takes seconds, and a client that comes meanwhile waits behind them in the listener's queue, as it
  // would behind any program that connects faster than a server accepts. Under wine, a first request
  // that waits for that goes before the one that is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (std::getenv("QUILLON_UNDER_WINE") != nullptr) {
    ASSERT_TRUE(httpRequest(port, "GET", "/text"));
  }
  const auto start = std::chrono::steady_clock::now();
  auto answer = httpRequest(port, "GET", "/text");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_LT(took, std::chrono::seconds(1));
  const std::uint64_t peak = platform::peakResidentBytes() - threadCost;
  EXPECT_LT(peak, kBudget) << "peak " << peak / (1024 * 1024) << " MiB";
  std::printf("[ %s: peak %.1f MiB, %.1f MiB of wine's threads not counted ]\n", row.name,
              static_cast<double>(peak) / (1024 * 1024), static_cast<double>(threadCost) / (1024 * 1024));
}

INSTANTIATE_TEST_SUITE_P(Attacks, MemoryBudget, ::testing::ValuesIn(kAttackCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Connections are counted for each local user account. These run as one user, so they show the user's
// bound and how a newcomer takes the place of an idle connection; tests/web/other_user_test.cpp shows
// that another account is counted apart.
class UserBound : public ::testing::Test {
 protected:
  static constexpr std::size_t kPerUser = 3;

  void SetUp() override {
    web::Limits limits;
    limits.header = std::chrono::seconds(20);
    limits.connections = 16;
    limits.connectionsPerUser = kPerUser;
    port_ = testing::startLimitedServer(limits);
    ASSERT_NE(port_, 0);
  }

  static bool served(HttpConnection& connection) {
    if (!connection.send("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
    auto answer = connection.read();
    return answer && answer->status == 200;
  }

  std::uint16_t port_ = 0;
};

TEST_F(UserBound, ANewcomerTakesThePlaceOfTheLongestIdleConnection) {
  std::vector<std::unique_ptr<HttpConnection>> kept;
  for (std::size_t i = 0; i < kPerUser; ++i) {
    kept.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(served(*kept.back()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  HttpConnection newcomer(port_);
  EXPECT_TRUE(served(newcomer));
  EXPECT_TRUE(kept.front()->closedByPeer()) << "the longest idle connection made room";
  for (std::size_t i = 1; i < kPerUser; ++i) EXPECT_TRUE(served(*kept[i])) << "connection " << i;
}

TEST_F(UserBound, WithNoIdleConnectionANewcomerBeyondTheBoundGets503) {
  std::vector<std::unique_ptr<HttpConnection>> busy;
  for (std::size_t i = 0; i < kPerUser; ++i) {
    busy.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(busy.back()->send("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Halb"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto refused = httpRequest(port_, "GET", "/text");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "{\"message\":\"Service Unavailable\"}\n");
  busy.pop_back();
  // The server sees the close when that connection's read ends, a moment later on a busy machine.
  std::optional<testing::HttpAnswer> answer;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    answer = httpRequest(port_, "GET", "/text");
    if (answer && answer->status == 200) break;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << "a place freed by its client is free again";
}

TEST(HttpFrontBind, ATakenPortFailsWithTheAddress) {
  web::Server first;
  auto bound = first.bind(0);
  ASSERT_TRUE(bound) << bound.error().text;
  web::Server second;
  auto again = second.bind(*bound);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text.starts_with("listen tcp 127.0.0.1:" + std::to_string(*bound) + ": "))
      << again.error().text;
}

}  // namespace
}  // namespace quillon

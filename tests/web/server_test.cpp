// The front as a whole: routes and their default answers, connections side by side, where it listens.
#include "web/front/server.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "web/http_front.hpp"

namespace quillon {
namespace {

using testing::HttpConnection;
using testing::HttpFront;
using testing::httpRequest;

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
    {"HandlerOutOfMemory", "GET", "/out-of-memory", 500, "{\"message\":\"Internal Server Error\"}\n", ""},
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

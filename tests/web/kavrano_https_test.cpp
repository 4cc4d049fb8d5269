// The session query over https, straight and through a tunnelling proxy: the test servers of the plain
// client's tests behind a TLS front, so that every misbehaviour they show reaches the client through TLS.
#include "web/endpoints/kavrano.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "support/counting_server.hpp"
#include "support/stalling_server.hpp"
#include "support/tls_relays.hpp"
#include "support/unasked_server.hpp"

namespace quillon::web {
namespace {

using namespace std::chrono_literals;

enum class Path { Straight, ThroughAProxy };

// A test server at `port` as an https URL, and, for a proxy, the proxy named by https_proxy for the
// query's time.
class HttpsRoute {
 public:
  HttpsRoute(Path path, std::uint16_t port) : front_(port) {
    if (path == Path::ThroughAProxy) {
      proxy_.emplace();
      ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy_->port())).c_str(), 1);
    }
  }
  HttpsRoute(const HttpsRoute&) = delete;
  HttpsRoute& operator=(const HttpsRoute&) = delete;
  ~HttpsRoute() { ::unsetenv("https_proxy"); }

  [[nodiscard]] std::string url() const { return front_.url(); }
  [[nodiscard]] const testing::TlsFront& front() const { return front_; }
  [[nodiscard]] int tunnels() const { return proxy_ ? proxy_->tunnels() : 0; }

 private:
  testing::TlsFront front_;
  std::optional<testing::TunnelProxy> proxy_;
};

std::string pathName(Path path) { return path == Path::Straight ? "Straight" : "ThroughAProxy"; }

using testing::UnaskedCase;
using testing::kUnaskedCases;

class UnaskedAnswersOverHttps : public ::testing::TestWithParam<std::tuple<UnaskedCase, Path>> {};

// What a server sends on a kept connection that no query asked for is never the next query's answer, when
// it comes through TLS just as in the clear: each session gets its own tenant's record, or a refusal from a
// server that answers 204 or 101 first, never another's.
TEST_P(UnaskedAnswersOverHttps, NeverBecomeTheNextSessionsAnswer) {
  const auto& [row, path] = GetParam();
  testing::UnaskedServer server(row.how);
  const HttpsRoute route(path, server.port());
  for (int i = 0; i < 6; ++i) {
    const std::string session = i % 2 == 0 ? "Firma A" : "Firma B";
    SCOPED_TRACE("query " + std::to_string(i) + " of " + session);
    auto answer = querySession(route.url(), session, "/kvapi/v4/KAV/Login");
    ASSERT_TRUE(answer) << answer.error().text;
    if (answer->status == 200) {
      EXPECT_EQ(answer->body, R"({"Datenbank":{"Name":")" + session + R"("}})");
    } else {
      EXPECT_TRUE(row.how == testing::Unasked::NoContentFirst || row.how == testing::Unasked::SwitchingProtocolsFirst)
          << answer->status;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (path == Path::ThroughAProxy) {
    EXPECT_GE(route.tunnels(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnaskedAnswersOverHttps,
                         ::testing::Combine(::testing::ValuesIn(kUnaskedCases), ::testing::Values(Path::Straight, Path::ThroughAProxy)),
                         [](const auto& row) { return std::string(std::get<0>(row.param).name) + pathName(std::get<1>(row.param)); });

struct BrokenCase {
  const char* name;
  testing::Unasked how;
};
const BrokenCase kBrokenCases[] = {
    {"AHeaderCutInsideAField", testing::Unasked::CutHeader},
    {"AChunkSizeBeyondSixtyFourBits", testing::Unasked::OverflowingChunkSize},
    {"AHundredAndOneHeaderFields", testing::Unasked::HundredAndOneFields},
    {"AHundredThousandHeaderFields", testing::Unasked::HundredThousandFields},
    {"AnEndlessChunkExtension", testing::Unasked::EndlessChunkExtension},
    {"AnEndlessTrailer", testing::Unasked::EndlessTrailer},
};

class BrokenAnswersOverHttps : public ::testing::TestWithParam<std::tuple<BrokenCase, Path>> {};

// An answer whose framing breaks is an unreadable answer over https as in the clear, never a short record
// that reads as the catch-all tenant's; and the query lets go of the connection at once, so that nothing of
// it goes on reading what the server still sends.
TEST_P(BrokenAnswersOverHttps, AreUnreadableAndTheirConnectionIsClosedAtOnce) {
  const auto& [row, path] = GetParam();
  testing::UnaskedServer server(row.how, 256ull * 1024 * 1024);
  const HttpsRoute route(path, server.port());
  auto answer = querySession(route.url(), "Firma", "/kvapi/v4/KAV/Login");
  ASSERT_FALSE(answer) << answer->status << ": " << answer->body.substr(0, 100);
  EXPECT_TRUE(answer.error().text.ends_with(": the server's answer could not be read")) << answer.error().text;
  // The server sees the end of its connection once the client, the front and the proxy have each closed
  // theirs: a client still reading the endless answer would keep it open for its whole length.
  for (int i = 0; i < 100 && server.openConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.openConnections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenAnswersOverHttps,
                         ::testing::Combine(::testing::ValuesIn(kBrokenCases), ::testing::Values(Path::Straight, Path::ThroughAProxy)),
                         [](const auto& row) { return std::string(std::get<0>(row.param).name) + pathName(std::get<1>(row.param)); });

// The one limit covers the TLS handshake too: a server that takes the connection and never answers the
// client's hello, and the stalls of the plain tests behind TLS.
TEST(HttpsQuery, TheLimitCoversTheHandshakeAndTheWholeExchange) {
  static constexpr auto kLimit = 3s;
  testing::StallingServer silent(testing::Stall::NeverReads, 10s);
  testing::StallingServer answersNever(testing::Stall::NeverAnswers, 10s);
  testing::StallingServer trickles(testing::Stall::TricklesTheBody, 500ms);
  const HttpsRoute neverAnswers(Path::Straight, answersNever.port());
  const HttpsRoute trickling(Path::Straight, trickles.port());
  const std::string urls[] = {"https://127.0.0.1:" + std::to_string(silent.port()), neverAnswers.url(), trickling.url()};
  std::vector<std::future<std::pair<bool, std::chrono::milliseconds>>> queries;
  for (const std::string& url : urls) {
    queries.push_back(std::async(std::launch::async, [url] {
      const auto start = std::chrono::steady_clock::now();
      const bool answered = querySession(url, "id", "/kvapi/v4/KAV/Login", kLimit).has_value();
      return std::pair(answered, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    }));
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    const auto [answered, took] = queries[i].get();
    EXPECT_FALSE(answered);
    EXPECT_GE(took, kLimit - 100ms);
    EXPECT_LE(took, kLimit + 2s);
  }
}

// A TLS 1.3 server sends its session tickets after the handshake, where a look at the socket sees bytes
// before any answer: neither a fresh connection nor a kept one is given up for them.
TEST(HttpsQuery, SessionTicketsFailNoQueryOnFreshOrKeptConnections) {
  for (const auto ending : {testing::Ending::ClosesAfterAnswer, testing::Ending::Keeps}) {
    const bool fresh = ending == testing::Ending::ClosesAfterAnswer;
    SCOPED_TRACE(fresh ? "a fresh connection each" : "kept connections");
    testing::CountingServer server(ending);
    const HttpsRoute route(Path::Straight, server.port());
    int failed = 0;
    for (int i = 0; i < 1000; ++i) {
      auto answer = querySession(route.url(), "id", "/kvapi/v4/KAV/Info");
      if (!answer || answer->status != 200) ++failed;
      // A server that closes after its answer has its close reach the kept connection before the next query
      // now and then, and then not; both must end well.
      if (fresh && i % 100 == 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(server.answers(), 1000);
    if (fresh) {
      EXPECT_GE(route.front().handshakes(), 1000);
    } else {
      EXPECT_LE(route.front().handshakes(), 2);
    }
  }
}

// Through the proxy that https_proxy names, unless no_proxy names the server.
TEST(HttpsQuery, AProxyTheEnvironmentNamesCarriesTheQueryUnlessTheServerBypassesIt) {
  testing::CountingServer server(testing::Ending::Keeps);
  const HttpsRoute route(Path::ThroughAProxy, server.port());
  auto answer = querySession(route.url(), "id", "/kvapi/v4/KAV/Info");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(route.tunnels(), 1);
  for (const char* bypass : {"127.0.0.1", "localhost, 127.0.0.1", "*"}) {
    SCOPED_TRACE(bypass);
    ::setenv("no_proxy", bypass, 1);
    testing::CountingServer other(testing::Ending::Keeps);
    const testing::TlsFront front(other.port());
    auto direct = querySession(front.url(), "id", "/kvapi/v4/KAV/Info");
    ::unsetenv("no_proxy");
    ASSERT_TRUE(direct) << direct.error().text;
    EXPECT_EQ(route.tunnels(), 1);
  }
}

// An answer of 101 ends HTTP on its connection: the next query to that server goes out on a new one, over
// https as over http.
TEST(HttpsQuery, AConnectionThatSwitchedProtocolsIsNeverAskedAgain) {
  testing::UnaskedServer server(testing::Unasked::SwitchingProtocolsThenServes);
  const HttpsRoute route(Path::Straight, server.port());
  auto first = querySession(route.url(), "Firma A", "/kvapi/v4/KAV/Login");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->status, 101);
  auto second = querySession(route.url(), "Firma B", "/kvapi/v4/KAV/Login");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->body, R"({"Datenbank":{"Name":"Firma B"}})");
  EXPECT_EQ(route.front().connections(), 2);
}

}  // namespace
}  // namespace quillon::web

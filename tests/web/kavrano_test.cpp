#include "web/endpoints/kavrano.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "platform/platform.hpp"
#include "support/counting_server.hpp"
#include "support/resident_growth.hpp"
#include "support/stalling_server.hpp"
#include "support/unasked_server.hpp"

namespace quillon::web {
namespace {

TEST(SessionQuery, AMissingSchemeIsNamedWithTheUrl) {
  auto answer = querySession("", "id", "/kvapi/v4/KAV/Info");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Get \"/kvapi/v4/KAV/Info\": unsupported protocol scheme \"\"");
}

TEST(SessionQuery, NoServerIsAnErrorNamingTheUrl) {
  auto answer = querySession("http://127.0.0.1:1", "id", "/kvapi/v4/KAV/Info");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text.starts_with("Get \"http://127.0.0.1:1/kvapi/v4/KAV/Info\": ")) << answer.error().text;
}

// The one limit covers the whole exchange, however the server stalls: before reading the request, after it,
// or while it trickles the body slowly enough to keep every single read alive. A short limit here; the
// system suite waits out the service's own 30 seconds once, with other clients served meanwhile.
TEST(SessionQuery, TheLimitCoversTheWholeExchangeHoweverTheServerStalls) {
  using namespace std::chrono_literals;
  using testing::Stall;
  struct Stalling {
    const char* name;
    Stall how;
    std::chrono::milliseconds pause;
  };
  const Stalling stalls[] = {
      {"never reads", Stall::NeverReads, 5s},
      {"never answers", Stall::NeverAnswers, 5s},
      {"trickles the body", Stall::TricklesTheBody, 500ms},
      {"trickles the body a byte every tenth of a second", Stall::TricklesTheBody, 100ms},
  };
  std::vector<std::unique_ptr<testing::StallingServer>> servers;
  using Timed = std::pair<std::expected<KavranoAnswer, Error>, std::chrono::milliseconds>;
  static constexpr auto kLimit = 3s;
  const auto timedQuery = [](const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = querySession(url, "id", "/kvapi/v4/KAV/Login", kLimit);
    return Timed(std::move(answer),
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  };
  std::vector<std::future<Timed>> queries;
  for (const auto& stalling : stalls) {
    servers.push_back(std::make_unique<testing::StallingServer>(stalling.how, stalling.pause));
    const std::string url = "http://127.0.0.1:" + std::to_string(servers.back()->port());
    queries.push_back(std::async(std::launch::async, [url, timedQuery] { return timedQuery(url); }));
  }
  // A connection kept from an answered query whose server then stops answering on it.
  testing::CountingServer kept(testing::Ending::StallsSecondRequest);
  queries.push_back(std::async(std::launch::async, [url = "http://127.0.0.1:" + std::to_string(kept.port()),
                                                    timedQuery] {
    auto first = timedQuery(url);
    if (!first.first) return first;
    return timedQuery(url);
  }));
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(i < std::size(stalls) ? stalls[i].name : "stops answering on a kept connection");
    auto [answer, took] = queries[i].get();
    EXPECT_FALSE(answer);
    if (!answer) {
      EXPECT_TRUE(answer.error().text.starts_with("Get \"http://127.0.0.1:")) << answer.error().text;
    }
    EXPECT_GE(took, kLimit - 100ms);
    // The query ends at its limit, not at the server's next pause or when the server gives up.
    EXPECT_LE(took, kLimit + 2s);
  }
}

// An answer that ends before its framing does is a failed exchange, not an answer: the close is no end of
// the body, whatever the HTTP client of the platform makes of it.
TEST(SessionQuery, AnAnswerEndingBeforeItsFramingIsAnError) {
  using testing::Stall;
  for (const auto stall : {Stall::EndsBeforeItsLength, Stall::EndsBeforeTheLastChunk, Stall::EndsInsideAChunk}) {
    SCOPED_TRACE(stall == Stall::EndsBeforeItsLength      ? "a whole record short of its length"
                 : stall == Stall::EndsBeforeTheLastChunk ? "a whole record without the last chunk"
                                                          : "half a record inside its chunk");
    testing::StallingServer server(stall);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    for (const char* path : {"/kvapi/v4/KAV/Login", "/kvapi/v4/KAV/Info"}) {
      auto answer = querySession(url, "id", path);
      ASSERT_FALSE(answer) << path << " answered " << answer->status << ": " << answer->body;
      EXPECT_TRUE(answer.error().text.starts_with("Get \"" + url + path + "\": ")) << answer.error().text;
    }
  }
}

// Whole answers of unusual shape: one far larger than any record is refused without being kept; an interim
// answer is passed over to the answer itself.
TEST(SessionQuery, AnAnswerIsTakenOrRefusedByItsWholeShape) {
  using testing::Stall;
  {
    testing::StallingServer server(Stall::AnswersTwoMebibytes);
    auto answer = querySession("http://127.0.0.1:" + std::to_string(server.port()), "id", "/kvapi/v4/KAV/Login");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().text.ends_with(": answer larger than 1048576 bytes")) << answer.error().text;
  }
  testing::StallingServer server(Stall::AnswersAfterAnInterimAnswer);
  auto answer = querySession("http://127.0.0.1:" + std::to_string(server.port()), "id", "/kvapi/v4/KAV/Login");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"Version":"4.1","Datenbank":{"Name":"Firma"}})");
}

// Kavrano's URL as an administrator may write it: the request asks for the path it names below the server,
// in whatever case the scheme is written, on either client of either build.
TEST(SessionQuery, TheRequestAsksForThePathTheUrlNames) {
  testing::CountingServer server(testing::Ending::Keeps);
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  struct Form {
    std::string base;
    const char* requestLine;
  };
  const Form forms[] = {
      {"http://" + authority, "GET /kvapi/v4/KAV/Info HTTP/1.1"},
      {"HTTP://" + authority, "GET /kvapi/v4/KAV/Info HTTP/1.1"},
      {"http://" + authority + "/kavrano", "GET /kavrano/kvapi/v4/KAV/Info HTTP/1.1"},
      {"http://" + authority + "/", "GET //kvapi/v4/KAV/Info HTTP/1.1"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.base);
    auto answer = querySession(form.base, "id", "/kvapi/v4/KAV/Info");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(server.lastRequestLine(), form.requestLine);
  }
}

// The session id and the limit belong to each query; the TCP connection to Kavrano does not.
TEST(SessionQuery, SequentialQueriesShareAFewConnections) {
  testing::CountingServer server(testing::Ending::Keeps);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  for (int i = 0; i < 100; ++i) {
    auto answer = querySession(url, "id", "/kvapi/v4/KAV/Info");
    ASSERT_TRUE(answer) << answer.error().text;
    ASSERT_EQ(answer->status, 200);
  }
  EXPECT_LE(server.connections(), 2);
}

// Connection threads query at once through the one set of kept connections.
TEST(SessionQuery, ConcurrentQueriesShareTheKeptConnections) {
  testing::CountingServer server(testing::Ending::Keeps);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  constexpr int kThreads = 8;
  constexpr int kQueriesEach = 25;
  std::vector<std::future<int>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [&url] {
      int succeeded = 0;
      for (int i = 0; i < kQueriesEach; ++i) {
        auto answer = querySession(url, "id", "/kvapi/v4/KAV/Info");
        if (answer && answer->status == 200) ++succeeded;
      }
      return succeeded;
    }));
  }
  for (auto& thread : threads) EXPECT_EQ(thread.get(), kQueriesEach);
  EXPECT_LE(server.connections(), 2 * kThreads);
}

// A burst of more concurrent queries to one server than the service keeps connections for: once they are
// answered, no more than that many stay open, however many the burst needed.
TEST(SessionQuery, ABurstBeyondTheKeptConnectionsLeavesAtMostSixtyFourOpen) {
  using namespace std::chrono_literals;
  testing::UnaskedServer server(testing::Unasked::Nothing, 0, 300ms);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  constexpr int kQueries = 100;
  std::vector<std::future<bool>> queries;
  for (int i = 0; i < kQueries; ++i) {
    queries.push_back(std::async(std::launch::async, [&url] {
      auto answer = querySession(url, "Firma", "/kvapi/v4/KAV/Login");
      return answer && answer->status == 200;
    }));
  }
  int answered = 0;
  for (auto& query : queries) answered += query.get() ? 1 : 0;
  EXPECT_EQ(answered, kQueries);
  EXPECT_GT(server.connections(), 64) << "the burst never needed more connections than are kept";
  // The server sees a closed connection at its next look, every 20 ms.
  for (int i = 0; i < 50 && server.openConnections() > 64; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_LE(server.openConnections(), 64);
}

struct ClosingCase {
  const char* name;
  testing::Ending ending;
  std::chrono::milliseconds pause;  // between queries
  friend void PrintTo(const ClosingCase& row, std::ostream* out) { *out << row.name; }
};
// The server ends a kept connection right after its answer (so that the next query may meet it closing) or
// when it has been idle, shortly before or after the next query reuses it.
const ClosingCase kClosingCases[] = {
    {"ClosesAfterAnswerAtOnce", testing::Ending::ClosesAfterAnswer, std::chrono::milliseconds(0)},
    {"ClosesAfterAnswerThenPause", testing::Ending::ClosesAfterAnswer, std::chrono::milliseconds(30)},
    {"ClosesWhenIdleBeforeReuse", testing::Ending::ClosesWhenIdle, std::chrono::milliseconds(150)},
    {"ClosesWhenIdleAroundReuse", testing::Ending::ClosesWhenIdle, std::chrono::milliseconds(100)},
};

class ClosedConnection : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(ClosedConnection, NeverFailsAQuery) {
  const auto& row = GetParam();
  testing::CountingServer server(row.ending, std::chrono::milliseconds(100));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  constexpr int kQueries = 20;
  for (int i = 0; i < kQueries; ++i) {
    auto answer = querySession(url, "id", "/kvapi/v4/KAV/Info");
    ASSERT_TRUE(answer) << "query " << i << ": " << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    std::this_thread::sleep_for(row.pause);
  }
  EXPECT_EQ(server.answers(), kQueries);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedConnection, ::testing::ValuesIn(kClosingCases),
                         [](const auto& row) { return std::string(row.param.name); });

using testing::UnaskedCase;
using testing::kUnaskedCases;

class UnaskedAnswers : public ::testing::TestWithParam<UnaskedCase> {};

// What a server sends on a kept connection that no query asked for is never the next query's answer: the
// sessions take turns, each after the unasked bytes have come, and each gets the record of its own tenant
// (or, from a server that answers 204 or 101 first, that), never an error.
TEST_P(UnaskedAnswers, NeverBecomeTheNextSessionsAnswer) {
  using namespace std::chrono_literals;
  testing::UnaskedServer server(GetParam().how);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  for (int i = 0; i < 6; ++i) {
    const std::string session = i % 2 == 0 ? "Firma A" : "Firma B";
    SCOPED_TRACE("query " + std::to_string(i) + " of " + session);
    auto answer = querySession(url, session, "/kvapi/v4/KAV/Login");
    ASSERT_TRUE(answer) << answer.error().text;
    if (answer->status == 200) {
      EXPECT_EQ(answer->body, R"({"Datenbank":{"Name":")" + session + R"("}})");
    } else {
      EXPECT_TRUE(GetParam().how == testing::Unasked::NoContentFirst || GetParam().how == testing::Unasked::SwitchingProtocolsFirst)
          << answer->status;
    }
    std::this_thread::sleep_for(100ms);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnaskedAnswers, ::testing::ValuesIn(kUnaskedCases),
                         [](const auto& row) { return std::string(row.param.name); });

// No part of an answer can take the memory it announces or drags out: a chunk's size line whose extension
// goes on, or a trailer that goes on, is refused after a few KiB, with the memory of the process as it was.
TEST(SessionQuery, AnEndlessChunkSizeLineOrTrailerIsRefusedWithinAFewKibibytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory is no measure of what the query holds";
#endif
  for (const auto how : {testing::Unasked::EndlessChunkExtension, testing::Unasked::EndlessTrailer}) {
    SCOPED_TRACE(how == testing::Unasked::EndlessTrailer ? "trailer" : "chunk extension");
    // Wine's sockets are slow: there an eighth as much, still far beyond any limit.
    const std::uint64_t endless = (std::getenv("QUILLON_UNDER_WINE") != nullptr ? 64ull : 512ull) * 1024 * 1024;
    testing::UnaskedServer server(how, endless);
    testing::ResidentGrowth growth;
    auto answer = querySession("http://127.0.0.1:" + std::to_string(server.port()), "Firma", "/kvapi/v4/KAV/Login");
    ASSERT_FALSE(answer) << answer->status;
    EXPECT_TRUE(answer.error().text.ends_with(": the server's answer could not be read")) << answer.error().text;
    const std::uint64_t grown = growth.peak();
    EXPECT_LT(grown, 8u * 1024 * 1024) << "the peak grew by " << grown / 1024 << " KiB";
  }
}

// Answers whose framing breaks are unreadable, never a short record that would read as the catch-all
// tenant's: a header cut inside a field, a chunk size beyond 64 bits, a header of 101 or 100,000 fields.
TEST(SessionQuery, AnAnswerWhoseFramingBreaksIsUnreadable) {
  for (const auto how : {testing::Unasked::CutHeader, testing::Unasked::OverflowingChunkSize,
                         testing::Unasked::HundredAndOneFields, testing::Unasked::HundredThousandFields}) {
    SCOPED_TRACE(static_cast<int>(how));
    testing::UnaskedServer server(how);
    auto answer = querySession("http://127.0.0.1:" + std::to_string(server.port()), "Firma", "/kvapi/v4/KAV/Login");
    ASSERT_FALSE(answer) << answer->status << ": " << answer->body.substr(0, 100);
    EXPECT_TRUE(answer.error().text.ends_with(": the server's answer could not be read")) << answer.error().text;
  }
}

// After 101 the connection speaks another protocol, even when the server goes on answering HTTP on it:
// the next query goes out on a new connection.
TEST(SessionQuery, AConnectionThatSwitchedProtocolsIsNeverAskedAgain) {
  testing::UnaskedServer server(testing::Unasked::SwitchingProtocolsThenServes);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  auto first = querySession(url, "Firma A", "/kvapi/v4/KAV/Login");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->status, 101);
  auto second = querySession(url, "Firma B", "/kvapi/v4/KAV/Login");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->body, R"({"Datenbank":{"Name":"Firma B"}})");
  EXPECT_EQ(server.connections(), 2);
}

// A kept connection that its server closes is closed by the client too, soon, without waiting for the
// next query to that server: none is left half-closed.
TEST(SessionQuery, AKeptConnectionTheServerClosesIsClosedWithoutAnotherQuery) {
  // Idle for a second before it closes: the query's connection is surely kept when it is looked at.
  testing::CountingServer server(testing::Ending::ClosesWhenIdle, std::chrono::milliseconds(1000));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  auto answer = querySession(url, "id", "/kvapi/v4/KAV/Info");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(platform::keptConnectionCount(url), 1u);
  // This server's alone: a server of an earlier test in the same process may still keep its own.
  for (int i = 0; i < 100 && platform::keptConnectionCount(url) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(platform::keptConnectionCount(url), 0u);
  EXPECT_EQ(server.answers(), 1);
}

TEST(DecodeObject, ReadsOnlyTheFirstValueAndWantsAnObject) {
  auto first = decodeObject("{\"Version\": 4} trailing garbage");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(decodeObject(""));
  EXPECT_FALSE(decodeObject("[1, 2]"));
  EXPECT_FALSE(decodeObject("<html>"));
}

}  // namespace
}  // namespace quillon::web

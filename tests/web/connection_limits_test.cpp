// Clients that hold the front without finishing anything, and the bounds on connections and memory that keep
// it serving everybody else.
#include "web/front/connection_limits.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/http_client.hpp"
#include "support/limited_server.hpp"
#include "support/resident_growth.hpp"
#include "web/http_front.hpp"

namespace quillon {
namespace {

using testing::HttpConnection;
using testing::HttpFront;
using testing::httpRequest;
using testing::fields;
using testing::kChunkedCount;
using testing::kEarly;
using testing::kLate;
using testing::kLimits;
using testing::repeated;

// A newcomer beyond a bound that no idle connection can make room for. A user the system names is turned
// away (503); under wine no connection's owner is known, and connections of unknown owners give way among
// themselves, so there the newcomer is served in the place of the longest stalled one.
void expectBeyondTheBound(const std::optional<testing::HttpAnswer>& answer, HttpConnection& longestStalled) {
  ASSERT_TRUE(answer);
  if (std::getenv("QUILLON_UNDER_WINE") != nullptr) {
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_TRUE(longestStalled.closedByPeer()) << "the longest stalled connection made room";
    return;
  }
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, "{\"message\":\"Service Unavailable\"}\n");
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

// Kept-alive connections that pause between requests wait without a thread, all in one wait; each is
// served again when its next request arrives, in whatever order they come.
TEST_F(HttpFront, KeptAliveConnectionsThatRestBetweenRequestsAreServedAgain) {
  constexpr int kConnections = 16;  // half the bound: other tests' connections may still be ending
  std::vector<std::unique_ptr<HttpConnection>> kept;
  for (int i = 0; i < kConnections; ++i) kept.push_back(std::make_unique<HttpConnection>(port_));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kConnections; ++i) {
      // Every other round backwards, so that a request never arrives only on the connection rested first.
      auto& connection = *kept[round % 2 == 0 ? i : kConnections - 1 - i];
      ASSERT_TRUE(connection.send("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << "round " << round;
      auto answer = connection.read();
      ASSERT_TRUE(answer) << "round " << round << ", connection " << i;
      EXPECT_EQ(answer->status, 200);
    }
    // Longer than a connection's thread waits for its next request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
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
  expectBeyondTheBound(httpRequest(port_, "GET", "/text"), *held.front());
  held.clear();
  // The server notices the closed connections as their reads end, a moment later on a loaded machine.
  const auto answer = testing::servedWithin(port_, std::chrono::seconds(10));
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
  expectBeyondTheBound(httpRequest(port_, "GET", "/text"), *held.front());
  // The stalled clients keep their sockets open: only the server can free the slots, and it does so at the
  // header limit, which a busy machine may pass by a moment.
  std::this_thread::sleep_for(kLimits.header);
  const auto answer = testing::servedWithin(port_, kLate);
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
  // the process holds beyond as many threads that do nothing, measured first in the same process.
  static std::uint64_t wineThreadCost(std::size_t threads) {
    if (std::getenv("QUILLON_UNDER_WINE") == nullptr) return 0;
    testing::ResidentGrowth growth;
    std::atomic<bool> go{false};
    std::vector<std::thread> idle;
    for (std::size_t i = 0; i < threads; ++i) idle.emplace_back([&go] {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t held = growth.peak();
    go = true;
    for (auto& thread : idle) thread.join();
    return held;
  }

  // The attack and its measure, in a process of the test's own (a death test's child, which runs this
  // test alone): what earlier tests held or freed in this process, and wine's reuse of their threads'
  // stacks, cannot move the figure. What went wrong is told on standard error, and the exit says whether
  // anything did.
  [[noreturn]] static void attackAndMeasure(const AttackCase& row) {
    const auto fail = [](const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      std::fflush(stderr);
      std::_Exit(1);
    };
    const std::uint64_t threadCost = wineThreadCost(kAttackers + 1);
    testing::ResidentGrowth growth;
    const std::size_t times = std::getenv("QUILLON_UNDER_WINE") != nullptr ? row.times / 8 : row.times;
    const std::string bytes = row.start + repeated(row.piece, times);
    // The service's bounds, with room for the ordinary client beside one user's 512 connections; the limits
    // long enough that the attack is still on when the client comes.
    web::Limits limits;
    limits.header = limits.bodyStall = limits.write = std::chrono::seconds(20);
    limits.connections = limits.connectionsPerUser = kAttackers + 8;
    const std::uint16_t port = testing::startLimitedServer(limits);
    if (port == 0) fail("the server did not start");

    std::vector<std::unique_ptr<HttpConnection>> attackers;
    for (std::size_t i = 0; i < kAttackers; ++i) {
      attackers.push_back(std::make_unique<HttpConnection>(port));
      if (!attackers.back()->send(bytes)) fail("connection " + std::to_string(i) + " could not send");
      if (row.readsAnswer && !attackers.back()->read()) fail("connection " + std::to_string(i) + " had no answer");
    }
    // The attack is on once the server has taken every connection. Wine makes a thread, and moves a
    // socket's bytes, in milliseconds rather than microseconds, and a busy machine takes its time too, so
    // taking 512 connections can take seconds, and a client that comes meanwhile waits behind them in the
    // listener's queue, as it would behind any program that connects faster than a server accepts. A first
    // request that waits for that goes before the one that is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!httpRequest(port, "GET", "/text")) fail("the first ordinary request had no answer");
    const auto start = std::chrono::steady_clock::now();
    auto answer = httpRequest(port, "GET", "/text");
    const auto took = std::chrono::steady_clock::now() - start;
    if (!answer) fail("the ordinary request had no answer");
    if (answer->status != 200) fail("the ordinary request was answered " + std::to_string(answer->status));
    if (took >= std::chrono::seconds(1)) fail("the ordinary request took a second or more");
    const std::uint64_t grown = growth.peak();
    const std::uint64_t peak = grown > threadCost ? grown - threadCost : 0;
    std::printf("[ %s: peak %.1f MiB, %.1f MiB of wine's threads not counted ]\n", row.name,
                static_cast<double>(peak) / (1024 * 1024), static_cast<double>(threadCost) / (1024 * 1024));
    std::fflush(stdout);
    if (peak >= kBudget) fail("peak " + std::to_string(peak / (1024 * 1024)) + " MiB");
    std::_Exit(0);
  }
};

TEST_P(MemoryBudget, HoldsWhileAnotherClientIsServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory is no measure of what the service holds";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(attackAndMeasure(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Attacks, MemoryBudget, ::testing::ValuesIn(kAttackCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Who owns a connection is asked only when a bound could be met, since on Windows the answer is a read of the
// whole machine's connection table; then every connection not yet named is asked about in one go, and
// afterwards only each newcomer.
TEST(ConnectionOwners, AreLookedUpOnlyWhenABoundCouldBeMetAndThenTogether) {
  web::Limits limits;
  limits.connections = 8;
  limits.connectionsPerUser = 3;
  std::vector<std::vector<std::uintptr_t>> asked;
  // Made-up handles: 1xx belong to one user, 2xx to another, 3xx to an owner the system does not name.
  web::Connections connections(limits, [&](std::span<const std::uintptr_t> sockets) {
    asked.emplace_back(sockets.begin(), sockets.end());
    std::vector<std::optional<std::string>> users;
    for (const auto socket : sockets) {
      if (socket < 300) users.push_back(socket < 200 ? "uid 1" : "uid 2");
      else users.push_back(std::nullopt);
    }
    return users;
  });
  std::vector<web::Connections::Slot*> held;
  const auto admit = [&](std::uintptr_t socket) {
    web::Connections::Slot* slot = connections.admit(socket);
    if (slot != nullptr) held.push_back(slot);
    return slot != nullptr;
  };
  for (std::uintptr_t socket = 101; socket <= 103; ++socket) EXPECT_TRUE(admit(socket));
  EXPECT_TRUE(asked.empty()) << "no bound can be met below the bound of one user";

  EXPECT_FALSE(admit(104)) << "the first user holds its three";
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::vector<std::uintptr_t>{101, 102, 103, 104}));
  // 304 meets the unknown owners' bound and takes the place of 301: a connection not yet read waits on its
  // client like any stalled one.
  const std::pair<std::uintptr_t, bool> later[] = {{201, true}, {301, true}, {302, true}, {303, true}, {304, true}};
  for (const auto& [socket, admitted] : later) {
    EXPECT_EQ(admit(socket), admitted) << socket;
    EXPECT_EQ(asked.back(), std::vector<std::uintptr_t>{socket}) << "only the newcomer is asked about";
  }
  for (auto* slot : held) {
    connections.letGo(*slot);
    connections.release(slot);
  }
}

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

TEST_F(UserBound, WithNoIdleConnectionANewcomerBeyondTheBoundGets503UnlessItsOwnerIsUnknown) {
  std::vector<std::unique_ptr<HttpConnection>> busy;
  for (std::size_t i = 0; i < kPerUser; ++i) {
    busy.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(busy.back()->send("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Halb"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  expectBeyondTheBound(httpRequest(port_, "GET", "/text"), *busy.front());
  busy.pop_back();
  // The server sees the close when that connection's read ends, a moment later on a busy machine.
  const auto answer = testing::servedWithin(port_, std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << "a place freed by its client is free again";
}

// As many clients as the user may hold, each opening a new connection per request and waiting for the
// server's end of the last one: a connection the server has ended never keeps out that client's next one,
// even while its bookkeeping is still being cleared. (One that a client leaves before the server's end may
// still count for a moment: the server cannot know yet.) Enough clients that a newcomer is admitted while
// some connection is being cleared.
TEST(UserBoundAtScale, ClientsOpeningANewConnectionPerRequestAtTheBoundAreNeverTurnedAway) {
  if (std::getenv("QUILLON_UNDER_WINE") != nullptr) {
    GTEST_SKIP() << "under wine no owner is known, and connections of unknown owners give way among themselves";
  }
  constexpr std::size_t kClients = 32;
  constexpr int kRequests = 150;
  web::Limits limits;
  limits.connections = 4 * kClients;
  limits.connectionsPerUser = kClients;
  const std::uint16_t port = testing::startLimitedServer(limits);
  ASSERT_NE(port, 0);
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (int n = 0; n < kRequests; ++n) {
        HttpConnection connection(port);
        const bool sent = connection.send("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const auto answer = sent ? connection.read() : std::nullopt;
        if (!answer || answer->status != 200 || !connection.closedByPeer()) ++refused;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(refused, 0) << "of " << kClients * kRequests << " requests";
}

}  // namespace
}  // namespace quillon

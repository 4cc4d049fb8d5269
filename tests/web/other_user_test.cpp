// Connections of another local account, made by a child process that has become `nobody`: counted apart
// from ours, so that one account's programs cannot take the server from the others. Needs root to change
// the account (CI runs as root); skipped otherwise.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/http_client.hpp"
#include "support/other_account.hpp"
#include "support/limited_server.hpp"
#include "web/front/server.hpp"

namespace quillon {
namespace {

using testing::connectToLoopback;

// A child process that becomes `nobody`, opens `count` connections to `port`, sends `bytes` on each, and
// after half a second writes to `report` how many were answered 503; it then holds the connections until
// it is killed. Only system calls after the fork: the parent has threads, the child has one.
class OtherUser {
 public:
  OtherUser(std::uint16_t port, int count, const std::string& bytes) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(fds[0]);
      if (!testing::becomeAccount(testing::kNobody)) ::_exit(2);
      int held[512];
      const int total = count < 512 ? count : 512;
      for (int i = 0; i < total; ++i) {
        held[i] = connectToLoopback(port);
        if (held[i] >= 0) (void)::write(held[i], bytes.data(), bytes.size());
      }
      ::usleep(500 * 1000);
      int busy = 0;
      for (int i = 0; i < total; ++i) {
        pollfd watched{held[i], POLLIN, 0};
        char answer[13] = {};
        if (held[i] >= 0 && ::poll(&watched, 1, 0) == 1 && ::read(held[i], answer, 12) == 12 &&
            std::memcmp(answer, "HTTP/1.1 503", 12) == 0) {
          ++busy;
        }
      }
      (void)::write(fds[1], &busy, sizeof busy);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    report_ = fds[0];
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  ~OtherUser() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }

  // How many of the child's connections were answered 503; -1 when the child failed.
  int busyAnswers() {
    int busy = -1;
    if (report_ < 0 || ::read(report_, &busy, sizeof busy) != sizeof busy) return -1;
    return busy;
  }

 private:
  pid_t child_ = -1;
  int report_ = -1;
};

class AnotherAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  }
};

TEST_F(AnotherAccount, IsTheOwnerOfItsEndOfAConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);

  const int ours = connectToLoopback(port);
  const int acceptedOurs = ::accept(listener, nullptr, nullptr);
  EXPECT_EQ(platform::loopbackPeerUser(static_cast<std::uintptr_t>(acceptedOurs)), "uid 0");

  OtherUser other(port, 1, "x");
  const int acceptedOther = ::accept(listener, nullptr, nullptr);
  EXPECT_EQ(platform::loopbackPeerUser(static_cast<std::uintptr_t>(acceptedOther)), "uid 65534");
  for (const int fd : {ours, acceptedOurs, acceptedOther, listener}) ::close(fd);
}

TEST_F(AnotherAccount, HoldsOnlyItsShareAndThisAccountIsServed) {
  web::Limits limits;
  limits.header = std::chrono::seconds(20);
  limits.connections = 32;
  limits.connectionsPerUser = 8;
  const std::uint16_t port = testing::startLimitedServer(limits);
  ASSERT_NE(port, 0);

  // Every place there is, asked for by the other account's stalled headers.
  OtherUser other(port, 32, "GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Halb");
  EXPECT_EQ(other.busyAnswers(), 32 - 8);
  const auto start = std::chrono::steady_clock::now();
  auto answer = testing::httpRequest(port, "GET", "/text");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_LT(took, std::chrono::seconds(1));
}

// Every place taken by the other account's kept-alive connections that idle: the longest idle of them makes
// room for this account's newcomer.
TEST_F(AnotherAccount, ItsIdleConnectionMakesRoomWhenEveryPlaceIsTaken) {
  web::Limits limits;
  limits.connections = 8;
  limits.connectionsPerUser = 8;
  const std::uint16_t port = testing::startLimitedServer(limits);
  ASSERT_NE(port, 0);

  OtherUser other(port, 8, "GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(other.busyAnswers(), 0) << "all eight were served and now idle";
  auto answer = testing::httpRequest(port, "GET", "/text");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace quillon

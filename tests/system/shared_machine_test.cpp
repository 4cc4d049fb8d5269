// The real service, with its own limits, on a machine where other accounts' programs misbehave: each
// other program is a child process that has become `nobody` when the test runs as root (the Windows build
// under wine names no owner at all, so there every connection is an unknown owner's). Meanwhile this
// account's add-in asks /check and uploads, and each answer must come within a second.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/other_account.hpp"
#include "support/temp_folder.hpp"
#include "system/service_under_test.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

using testing::connectToLoopback;

// Another program, run by another account where the test may change accounts. `body` runs in the child
// until the child is killed; only system calls there, since the parent has threads.
class OtherProgram {
 public:
  template <typename Body>
  explicit OtherProgram(Body body) {
    child_ = ::fork();
    if (child_ != 0) return;
    if (::geteuid() == 0 && !testing::becomeNobody()) ::_exit(2);
    body();
    for (;;) ::pause();
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  ~OtherProgram() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }

 private:
  pid_t child_ = -1;
};

class SharedMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(service_.startKavrano({"--port", "0", "--version", "4.1", "--session", "s1=Firma"}));
    service_.writeConfig(testing::ServiceUnderTest::tenantEntry("Firma", folder()));
    ASSERT_TRUE(service_.start());
  }

  std::filesystem::path folder() const { return service_ / "ablage"; }

  // This account's add-in, `rounds` times: a /check and an upload, each answered within a second, and the
  // upload stored whole.
  void expectServedPromptly(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      const std::string name = "runde " + std::to_string(round) + ".txt";
      const std::string content(4096 + round, 'q');
      auto began = std::chrono::steady_clock::now();
      const auto checked = service_.check("s1");
      const auto checkTook = std::chrono::steady_clock::now() - began;
      began = std::chrono::steady_clock::now();
      const auto uploaded = service_.upload("s1", name, content);
      const auto uploadTook = std::chrono::steady_clock::now() - began;

      ASSERT_TRUE(checked) << "round " << round;
      EXPECT_EQ(checked->status, 200) << "round " << round << ": " << checked->body;
      EXPECT_LT(checkTook, 1s) << "round " << round << ": /check took "
                               << std::chrono::duration<double>(checkTook).count() << " s";
      ASSERT_TRUE(uploaded) << "round " << round;
      EXPECT_EQ(uploaded->status, 200) << "round " << round << ": " << uploaded->body;
      EXPECT_LT(uploadTook, 1s) << "round " << round << ": the upload took "
                                << std::chrono::duration<double>(uploadTook).count() << " s";
      EXPECT_EQ(testing::readFile(folder() / name), content) << "round " << round;
    }
  }

  testing::ServiceUnderTest service_{"quillon geteilt"};
};

// Programs that connect and reset the connection at once, as fast as they can, from four processes: the
// service accepts each of them, and a client that comes meanwhile waits in the listener's queue behind
// them for as long as taking them costs.
TEST_F(SharedMachine, ConnectionsResetAsFastAsTheyComeLeaveTheOthersServed) {
  const std::uint16_t port = service_.port();
  std::vector<std::unique_ptr<OtherProgram>> churners;
  for (int i = 0; i < 4; ++i) {
    churners.push_back(std::make_unique<OtherProgram>([port] {
      const linger reset{1, 0};
      for (;;) {
        const int fd = connectToLoopback(port);
        if (fd < 0) continue;
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
      }
    }));
  }
  std::this_thread::sleep_for(500ms);  // the churn in full swing
  expectServedPromptly(5);
}

// One program of another account holds 512 connections, each stopped in the middle of its header, more than
// its share and as many as the service takes in all. This account is still served, with the service's own
// limits, long before the header limit ends them.
TEST_F(SharedMachine, AnotherProgramsStalledConnectionsLeaveTheOthersServed) {
  const std::uint16_t port = service_.port();
  OtherProgram stalling([port] {
    const char partial[] = "GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Halb";
    for (int i = 0; i < 512; ++i) {
      const int fd = connectToLoopback(port);
      if (fd >= 0) (void)::write(fd, partial, sizeof partial - 1);
    }
  });
  std::this_thread::sleep_for(1500ms);  // the program has its connections
  expectServedPromptly(3);
}

}  // namespace
}  // namespace quillon

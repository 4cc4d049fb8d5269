// The real service, with its own limits, on a machine where other accounts' programs misbehave: each
// other program is a child process that has become `nobody` when the test runs as root (the Windows build
// under wine names no owner at all, so there every connection is an unknown owner's). Meanwhile this
// account's add-in asks /check and uploads, and each answer must come within a second.
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/other_account.hpp"
#include "support/temp_folder.hpp"
#include "support/upload_form.hpp"
#include "system/service_under_test.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

using testing::connectToLoopback;

// Another program, run by the account `account` where the test may change accounts (as root). `body` runs
// in the child; only system calls there, since the parent has threads. When it returns, the child says so
// and holds what it made until it is killed.
class OtherProgram {
 public:
  template <typename Body>
  OtherProgram(uid_t account, Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    child_ = ::fork();
    if (child_ != 0) {
      ::close(fds[1]);
      done_ = fds[0];
      return;
    }
    ::close(fds[0]);
    if (::geteuid() == 0 && !testing::becomeAccount(account)) ::_exit(2);
    body();
    const char done = 1;
    (void)::write(fds[1], &done, 1);
    for (;;) ::pause();
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  ~OtherProgram() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (done_ >= 0) ::close(done_);
  }

  // Whether `body` returned within `limit`.
  bool finished(std::chrono::milliseconds limit) const {
    pollfd watched{done_, POLLIN, 0};
    char done = 0;
    return done_ >= 0 && ::poll(&watched, 1, static_cast<int>(limit.count())) == 1 && ::read(done_, &done, 1) == 1;
  }

 private:
  pid_t child_ = -1;
  int done_ = -1;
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
    churners.push_back(std::make_unique<OtherProgram>(testing::kNobody, [port] {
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
  OtherProgram stalling(testing::kNobody, [port] {
    const char partial[] = "GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Halb";
    for (int i = 0; i < 512; ++i) {
      const int fd = connectToLoopback(port);
      if (fd >= 0) (void)::write(fd, partial, sizeof partial - 1);
    }
  });
  std::this_thread::sleep_for(1500ms);  // the program has its connections
  expectServedPromptly(3);
}

// Eight accounts hold 64 connections each, every place there is, each connection as the row says. This
// account still gets a place (it holds less than its share of the 512), its /check and upload are answered
// within a second, and the service's memory stays within its budget.
struct AccountsCase {
  const char* name;
  // What each connection sends; "<session>" stands for the add-in's session headers.
  std::string bytes;
  bool readsAnswer;  // and then idles
  friend void PrintTo(const AccountsCase& row, std::ostream* out) { *out << row.name; }
};

const std::string kUploadStart = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n<session>" + testing::formContentType();

const AccountsCase kAccountsCases[] = {
    {"StoppedMidHeader", "GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Halb", false},
    {"StoppedMidBody", kUploadStart + "Content-Length: 100000\r\n\r\n--grenze\r\nContent-Disposition: form-data; "
                                      "name=\"file\"; filename=\"halb.txt\"\r\n\r\nhalb",
     false},
    {"StoppedAfterExpectingContinue", kUploadStart + "Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n", false},
    {"AForeignHostOf60KBThenIdle", "GET /check HTTP/1.1\r\nHost: " + std::string(60000, '<') + "\r\n\r\n", true},
    {"AStalledUploadWithABoundaryOf60KB",
     "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n<session>Content-Type: multipart/form-data; boundary=" +
         std::string(60000, 'b') + "\r\nContent-Length: 100000\r\n\r\n",
     true},
};

class EightAccounts : public SharedMachine, public ::testing::WithParamInterface<AccountsCase> {
 protected:
  // The service's peak resident memory, from /proc; 0 where it cannot be read.
  static std::uint64_t peakResidentBytes(pid_t process) {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(process) + "/status").c_str(), "r");
    if (status == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib * 1024;
  }
};

TEST_P(EightAccounts, HoldEveryPlaceAndThisAccountIsStillServed) {
  std::string bytes = GetParam().bytes;
  if (const auto at = bytes.find("<session>"); at != std::string::npos) {
    bytes.replace(at, 9, testing::sessionHeaders("s1", service_.kavranoUrl()));
  }
  const bool readsAnswer = GetParam().readsAnswer;
  const std::uint16_t port = service_.port();
  std::vector<std::unique_ptr<OtherProgram>> accounts;
  for (uid_t account = 2001; account <= 2008; ++account) {
    accounts.push_back(std::make_unique<OtherProgram>(account, [port, &bytes, readsAnswer] {
      char answer[4096];
      for (int i = 0; i < 64; ++i) {
        const int fd = connectToLoopback(port);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) < 0 || !readsAnswer) continue;
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 10'000) == 1) (void)::read(fd, answer, sizeof answer);
      }
    }));
  }
  for (const auto& account : accounts) ASSERT_TRUE(account->finished(60s)) << "an account did not make its connections";
  // The last of the 512 may still wait in the listener's queue, and a first request behind them; the
  // requests that are timed come after.
  ASSERT_TRUE(service_.check("s1"));
  expectServedPromptly(3);
  // Under wine the process holds about 1 MiB for every thread beside what the service holds; the Windows
  // build's budget is shown in-process, less that cost (tests/web/connection_limits_test.cpp). A sanitizer's
  // shadow memory is no measure of what the service holds.
  if (testing::drivesWindowsBuild()) return;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return;
#endif
  const std::uint64_t peak = peakResidentBytes(service_.process().pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 128ull * 1024 * 1024) << "peak " << peak / (1024 * 1024) << " MiB";
  std::printf("[ %s: the service's peak %.1f MiB ]\n", GetParam().name, static_cast<double>(peak) / (1024 * 1024));
}

INSTANTIATE_TEST_SUITE_P(Connections, EightAccounts, ::testing::ValuesIn(kAccountsCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace quillon

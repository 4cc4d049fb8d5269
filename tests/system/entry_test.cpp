// The real executable, copied into a fresh folder, driven through its command line.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "service/identity.hpp"
#include "support/http_client.hpp"
#include "support/temp_folder.hpp"
#include "system/child_process.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::readFile;
using testing::runToEnd;
using testing::TempFolder;
using testing::writeFile;

constexpr char kTimestamp[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
constexpr char kValidActions[] = R"(Valid actions: \["start" "stop" "restart" "install" "uninstall"\]\n)";

class Installation : public ::testing::Test {
 protected:
  Installation() : exe_(testing::installService(folder_.path())) {}

  std::string key() const { return *createMD5(testing::reportedPath(folder_.path())); }
  std::string displayName() const { return "Quillon Add-In Helper Service \\(" + key() + "\\)"; }

  TempFolder folder_{"quillon install ä"};
  std::filesystem::path exe_;
};

void expectMatches(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "text:\n" << text << "\npattern:\n" << pattern;
}

TEST_F(Installation, UnknownActionPrintsTwoLinesAndExitsZero) {
  auto run = runToEnd(exe_, {"frobnicate"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(run->out, "");
  expectMatches(run->err, std::string(kTimestamp) + "Error: Failed to frobnicate " + displayName() +
                              ": Unknown action frobnicate\n" + kTimestamp + kValidActions);
}

TEST_F(Installation, ActionCreatesAnEmptyLogAndLeavesAnExistingOneAlone) {
  ASSERT_TRUE(runToEnd(exe_, {"frobnicate"}));
  const auto log = folder_ / "log.log";
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  // Windows has no file modes: what guards the log there is the folder's access list.
  if (!testing::drivesWindowsBuild()) {
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::owner_all,
              std::filesystem::perms::owner_all);
  }

  const std::string previous = "[INFO]: 01-01-2020 00:00:00 - vorher\n";
  writeFile(log, previous);
  ASSERT_TRUE(runToEnd(exe_, {"install"}));
  EXPECT_EQ(readFile(log), previous);
}

TEST_F(Installation, ArgumentsAfterTheActionAreIgnored) {
  auto alone = runToEnd(exe_, {"frobnicate"});
  auto withMore = runToEnd(exe_, {"frobnicate", "install", "--force"});
  ASSERT_TRUE(alone && withMore);
  auto dropTimes = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"), "");
  };
  EXPECT_EQ(dropTimes(withMore->err), dropTimes(alone->err));
  EXPECT_EQ(withMore->exitCode, 0);
}

TEST_F(Installation, EveryServiceActionSaysItIsNotAvailableHere) {
  if (testing::drivesWindowsBuild()) {
    GTEST_SKIP() << "the Windows build has the actions; tests/windows/service_control_test.cpp drives them";
  }
  for (const char* action : {"start", "stop", "restart", "install", "uninstall"}) {
    SCOPED_TRACE(action);
    auto run = runToEnd(exe_, {action});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exitCode, 0);
    expectMatches(run->err, std::string(kTimestamp) + "Error: Failed to " + action + " " + displayName() +
                                ": service control is not available on this platform\n" + kTimestamp +
                                kValidActions);
  }
}

TEST(Installations, TwoFoldersGetTwoNamesAndOneFolderKeepsItsName) {
  TempFolder first{"quillon eins"};
  TempFolder second{"quillon zwei"};
  const auto firstExe = testing::installService(first.path());
  const auto secondExe = testing::installService(second.path());
  const std::regex named(R"(Failed to x Quillon Add-In Helper Service \(([0-9a-f]{32})\))");
  auto keyOf = [&](const std::filesystem::path& exe) {
    auto run = runToEnd(exe, {"x"});
    std::smatch match;
    if (!run || !std::regex_search(run->err, match, named)) return std::string("none");
    return match[1].str();
  };
  const std::string firstKey = keyOf(firstExe);
  EXPECT_EQ(firstKey, *createMD5(testing::reportedPath(first.path())));
  EXPECT_EQ(keyOf(firstExe), firstKey);
  EXPECT_NE(keyOf(secondExe), firstKey);
}

// True once the child's main thread waits in sigwait(): from then on an interrupt reaches the service's own
// wait instead of ending the process. (SigBlk in /proc cannot tell: the kernel unblocks the awaited signals
// for the time of the wait.)
bool waitingForInterrupt(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("sigtimedwait") != std::string::npos;
}

class ConsoleRun : public Installation, public ::testing::WithParamInterface<int> {};

TEST_P(ConsoleRun, EndsSevenSecondsAfterTheInterruptWithStatusZero) {
  const std::uint16_t port = testing::freePort();
  writeFile(folder_ / "config.json", "{\"PortExtension\": " + std::to_string(port) + "}");
  if (testing::drivesWindowsBuild() && GetParam() == SIGTERM) {
    GTEST_SKIP() << "Windows has no SIGTERM: a console run ends by its console's interrupt (wine turns SIGINT "
                    "into it), a service by the control manager's stop";
  }
  ChildProcess child(exe_, {});
  ASSERT_TRUE(child.waitForOutput("http server started", 10s)) << child.outputSoFar();
  // The Windows build's console handler is in place before its listener starts.
  if (!testing::drivesWindowsBuild()) {
    const auto waitUntil = std::chrono::steady_clock::now() + 10s;
    while (!waitingForInterrupt(child.pid()) && std::chrono::steady_clock::now() < waitUntil) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waitingForInterrupt(child.pid()));
  }
  EXPECT_FALSE(child.wait(300ms)) << "the console run ended by itself";

  const auto sent = std::chrono::steady_clock::now();
  child.signal(GetParam());
  // Stop does not close the listener: during the seven seconds the service still answers.
  std::this_thread::sleep_for(1s);
  auto during = testing::httpRequest(port, "GET", "/nowhere");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 404);
  auto finished = child.wait(15s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->signal, 0);
  EXPECT_EQ(finished->exitCode, 0);
  EXPECT_GE(took, 7s);
  // The seven seconds and a moment; a busy machine's moment may be seconds, and no wait inside a stop is longer.
  EXPECT_LT(took, 12s);
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleRun, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& row) { return row.param == SIGINT ? std::string("Sigint") : std::string("Sigterm"); });

}  // namespace
}  // namespace quillon

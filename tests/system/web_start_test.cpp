// The real executable started in the console: configuration, extension package, banner and listener.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/http_client.hpp"
#include "support/temp_folder.hpp"
#include "system/child_process.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

std::string manifestFor(std::uint16_t port) {
  return "{\n \"Name\": \"QuillonAddIn\",\n \"Vendor\": \"DRAV\",\n \"Version\": \"v0.1.0\",\n"
         " \"Webservice\": \"http://127.0.0.1:" + std::to_string(port) + "\"\n}";
}

int currentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

class WebStart : public ::testing::Test {
 protected:
  WebStart() : exe_(testing::installService(folder_.path())) {}

  // A configuration that works: a tenant with a folder, one trusted Kavrano (never asked here).
  void writeConfig(std::int64_t port) {
    std::filesystem::create_directories(folder_ / "ablage");
    writeFile(folder_ / "config.json", "{\"Storages\": [{\"Mandant\": \"Firma\", \"Path\": \"ablage\"}], \"PortExtension\": " +
                                           std::to_string(port) + ", \"KavranoUrls\": [\"http://127.0.0.1:1\"]}");
  }
  std::string folderText() const { return testing::reportedPath(folder_.path()); }

  // The manifest as Python's zipfile reads it: an independent reader that also checks the CRC.
  std::string manifestByPython() const {
    auto run = testing::runToEnd("/usr/bin/python3", {"-c",
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None and z.namelist() == ['extension.json']\n"
        "assert z.getinfo('extension.json').compress_type == zipfile.ZIP_DEFLATED\n"
        "sys.stdout.write(z.read('extension.json').decode('utf-8'))\n",
        (folder_ / "extension.zip").string()});
    if (!run || run->exitCode != 0) return "python3 could not read the archive: " + (run ? run->err : "");
    return run->out;
  }

  TempFolder folder_{"quillon web ü"};
  std::filesystem::path exe_;
};

TEST_F(WebStart, WithoutConfigurationItEndsAtOnceAndLeavesTheDefault) {
  const auto started = std::chrono::steady_clock::now();
  ChildProcess child(exe_, {});
  auto finished = child.wait(10s);
  ASSERT_TRUE(finished) << "still running";
  // A failed start that lingers keeps the control manager waiting on a dead service (one took ten seconds,
  // a stop's seven and more). The bound holds wine's own start of the process too, seconds on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
  EXPECT_EQ(finished->exitCode, 1);
  EXPECT_EQ(readFile(folder_ / "config.json"), kDefaultConfig);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "extension.zip"));
  const std::string cause = "Config File \"config\" Not Found in [\"" + folderText() + "\"]";
  EXPECT_TRUE(std::regex_match(finished->err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                                                         std::regex_replace(cause, std::regex(R"([\[\]\.\"\\])"), R"(\$&)") + "\n")))
      << finished->err;
  const std::string log = readFile(folder_ / "log.log");
  const auto first = log.find("Das Konfigurationsfile konnte nicht gelesen werden. Fehler:, " + cause + " \n\n");
  const auto second = log.find("[ERROR]: ", first + 1);
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_NE(log.find("Fehler beim Lesen des config.json: " + cause, second), std::string::npos) << log;
  EXPECT_EQ(finished->out, "");
}

TEST_F(WebStart, PrintsBannerNoticeAndAddressThenAnswers) {
  const std::uint16_t port = testing::freePort();
  writeConfig(port);
  ChildProcess child(exe_, {});
  ASSERT_TRUE(child.waitForOutput("http server started on", 10s)) << child.outputSoFar();
  ASSERT_TRUE(child.waitForOutput("\n", 0ms));
  const std::string p = std::to_string(port);
  const std::string expected = "Quillon Add-In Helper Service v0.1.0 \\| © " + std::to_string(currentYear()) +
                               " \n\nWebservice gestartet auf Port " + p + "\nhttp server started on 127\\.0\\.0\\.1:" +
                               p + "(, \\[::1\\]:" + p + ")?\n";
  ASSERT_TRUE(child.waitForOutput(p + "\n", 2s));
  EXPECT_TRUE(std::regex_match(child.outputSoFar(), std::regex(expected))) << child.outputSoFar();

  auto answer = testing::httpRequest(port, "GET", "/check");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, "\"Kavrano-URL  ist nicht freigegeben\"\n");
  EXPECT_EQ(manifestByPython(), manifestFor(port));
  EXPECT_EQ(readFile(folder_ / "log.log"), "");
}

// Leaves `count` connections of this machine in TIME_WAIT: each connected to a listener of our own, and
// closed by its client first. The clients take ports below the system's range for outgoing connections
// (from 32768 on Linux), so that they never take the port another test has just found free for its
// service. False when the machine would not make them.
bool leaveTimeWaits(int count) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool made = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener, 64) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  int left = count;
  for (int port = 20'000; made && left > 0 && port < 32'768; ++port) {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    made = client >= 0;
    // A port of the range that anyone else uses is passed over; one left in TIME_WAIT by an earlier run
    // may be bound again.
    const int reuse = 1;
    sockaddr_in own = address;
    own.sin_port = htons(static_cast<std::uint16_t>(port));
    if (made && (::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
                 ::bind(client, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0)) {
      ::close(client);
      continue;
    }
    if (!made || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (client >= 0) ::close(client);
      continue;
    }
    const int accepted = ::accept(listener, nullptr, nullptr);
    made = accepted >= 0;
    ::close(client);
    if (made) {
      ::close(accepted);
      --left;
    }
  }
  if (listener >= 0) ::close(listener);
  return made && left == 0;
}

// Who owns a connection matters only once connections run short: a freshly started service answers its
// first request as fast as any later one, however many connections the machine holds (on Windows an owner
// lookup reads the machine's whole connection table, under wine at about 2 ms a row).
TEST_F(WebStart, TheFirstRequestDoesNotWaitForTheMachinesConnections) {
  ASSERT_TRUE(leaveTimeWaits(10'000));
  const std::uint16_t port = testing::freePort();
  writeConfig(port);
  ChildProcess child(exe_, {});
  ASSERT_TRUE(child.waitForOutput("http server started on", 10s)) << child.outputSoFar();
  const auto timed = [&] {
    const auto began = std::chrono::steady_clock::now();
    const auto answer = testing::httpRequest(port, "GET", "/nowhere");
    EXPECT_TRUE(answer && answer->status == 404);
    return std::chrono::steady_clock::now() - began;
  };
  const auto first = timed();
  const auto later = timed();
  EXPECT_LT(first, later + 1s) << "first " << std::chrono::duration<double>(first).count() << " s, later "
                               << std::chrono::duration<double>(later).count() << " s";
}

// The listener's queue holds 256 connections the system completed before the service took them, on each
// address it listens on and on both builds: what ss reports for a listening socket as its Send-Q.
TEST_F(WebStart, TheListenersQueueHolds256Connections) {
  const std::uint16_t port = testing::freePort();
  writeConfig(port);
  ChildProcess child(exe_, {});
  ASSERT_TRUE(child.waitForOutput("http server started on", 10s)) << child.outputSoFar();
  const auto listed = testing::runToEnd("/usr/bin/ss", {"-ltnH", "sport = :" + std::to_string(port)});
  ASSERT_TRUE(listed && listed->exitCode == 0) << (listed ? listed->err : "ss did not run");
  std::istringstream lines(listed->out);
  std::string state;
  std::string waiting;
  std::string queue;
  int listeners = 0;
  while (lines >> state >> waiting >> queue) {
    std::string rest;
    std::getline(lines, rest);
    EXPECT_EQ(state, "LISTEN") << listed->out;
    EXPECT_EQ(queue, "256") << listed->out;
    ++listeners;
  }
  EXPECT_GE(listeners, 1) << listed->out;
}

TEST_F(WebStart, PortNotSetMeansTheDefaultPort) {
  if (testing::HttpConnection(12333).connected()) GTEST_SKIP() << "port 12333 is in use on this machine";
  writeConfig(0);
  ChildProcess child(exe_, {});
  ASSERT_TRUE(child.waitForOutput("http server started on 127.0.0.1:12333", 10s)) << child.outputSoFar();
  EXPECT_NE(child.outputSoFar().find("Webservice gestartet auf Port 12333\n"), std::string::npos);
  EXPECT_EQ(manifestByPython(), manifestFor(12333));
  const std::string log = readFile(folder_ / "log.log");
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[INFO\]: [-0-9: ]+ - PortExtension in config\.json nicht gesetzt\. )"
                                               R"(Versuche Standardport 12333 zu verwenden\.\n)")))
      << log;
}

TEST_F(WebStart, ATakenPortIsReportedAndEndsTheProcess) {
  testing::TakenPort taken;
  writeConfig(taken.port());
  ChildProcess child(exe_, {});
  auto finished = child.wait(10s);
  ASSERT_TRUE(finished) << "still running";
  EXPECT_EQ(finished->exitCode, 1);
  const std::string p = std::to_string(taken.port());
  EXPECT_NE(finished->out.find("Webservice gestartet auf Port " + p + "\nfatal: listen tcp 127.0.0.1:" + p + ": "),
            std::string::npos)
      << finished->out;
  EXPECT_EQ(readFile(folder_ / "log.log"), "");
}

// A second [Storages] section would have merged into the first and lent one tenant's folder to another.
TEST_F(WebStart, ARepeatedIniSectionIsRefusedAtTheStart) {
  writeFile(folder_ / "config.ini", "[Storages]\nMandant=Firma\nPath=firma\n\n[Storages]\nMandant=Müller\n");
  ChildProcess child(exe_, {});
  auto finished = child.wait(10s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exitCode, 1);
  EXPECT_NE(finished->err.find("config.ini: line 5: section [Storages] repeats the section of line 1"), std::string::npos)
      << finished->err;
}

// A port no listener could take is a misfit of the setting: logged like any other, and no package that
// advertises it.
TEST_F(WebStart, APortBeyondTheRangeIsADecodingErrorAndEndsTheProcess) {
  writeConfig(70000);
  ChildProcess child(exe_, {});
  auto finished = child.wait(10s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exitCode, 1);
  EXPECT_NE(readFile(folder_ / "log.log")
                .find(" - unable to decode into config struct, 1 error(s) decoding:\n\n* 'PortExtension' expected a "
                      "port up to 65535, got integer 70000\n"),
            std::string::npos)
      << readFile(folder_ / "log.log");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "extension.zip"));
}

TEST_F(WebStart, APackageThatCannotBeWrittenIsLoggedAndTheServiceStillAnswers) {
  const std::uint16_t port = testing::freePort();
  writeConfig(port);
  std::filesystem::create_directory(folder_ / "extension.zip");
  ChildProcess child(exe_, {});
  ASSERT_TRUE(child.waitForOutput("http server started on", 10s)) << child.outputSoFar();
  auto answer = testing::httpRequest(port, "GET", "/nowhere");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "extension.zip"));
  const std::string log = readFile(folder_ / "log.log");
  EXPECT_NE(log.find("[ERROR]: "), std::string::npos) << log;
  EXPECT_NE(log.find(" - Fehler beim Erstellen der extension.zip '"), std::string::npos) << log;
}

TEST_F(WebStart, APackageFromAnEarlierStartIsReplaced) {
  const std::uint16_t port = testing::freePort();
  writeConfig(port);
  writeFile(folder_ / "extension.zip", "stale");
  ChildProcess child(exe_, {});
  ASSERT_TRUE(child.waitForOutput("http server started on", 10s)) << child.outputSoFar();
  EXPECT_EQ(manifestByPython(), manifestFor(port));
}

}  // namespace
}  // namespace quillon

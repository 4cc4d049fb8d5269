// What an administrator reads in log.log about a configuration that cannot work: warnings at the start,
// an edit that cannot be read, an upload the file system refused. A working configuration logs nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/temp_folder.hpp"
#include "support/upload_form.hpp"
#include "system/child_process.hpp"
#include "system/loop_volume.hpp"
#include "system/service_under_test.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::readFile;
using testing::writeFile;

using Entry = testing::LogEntry;

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.startKavrano({"--port", "0", "--session", "s1=Firma"}));
    std::filesystem::create_directory(firma());
  }

  std::filesystem::path firma() const { return service_ / "ablage Firma"; }
  std::string config(const std::string& storages, const std::string& urls) const { return service_.config(storages, urls); }
  std::string firmaEntry() const { return testing::ServiceUnderTest::tenantEntry("Firma", firma()); }
  std::string kavranoEntry() const { return "\"" + service_.kavranoUrl() + "\""; }

  ::testing::AssertionResult start() { return service_.start(); }
  std::optional<HttpAnswer> upload(const std::string& name, const std::string& content) {
    return service_.upload("s1", name, content);
  }
  std::vector<Entry> logged() const { return service_.logged(); }

  testing::ServiceUnderTest service_{"quillon diagnose ä"};
};

TEST_F(Diagnostics, AWorkingConfigurationLogsNothingAtTheStartOrForUploads) {
  writeFile(service_ / "config.json", config(firmaEntry(), kavranoEntry()));
  ASSERT_TRUE(start());
  auto stored = upload("a.txt", "x");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200) << stored->body;
  auto refusedName = upload("..", "x");
  ASSERT_TRUE(refusedName);
  EXPECT_EQ(refusedName->status, 400);
  EXPECT_EQ(logged(), std::vector<Entry>{});
}

// Each setting that cannot work as written is named at the start with the reason, and the service starts
// all the same. "C:\temp\belege" written in JSON as it is typed decodes to a TAB and a BACKSPACE.
TEST_F(Diagnostics, EachSettingThatCannotWorkIsNamedAtTheStart) {
  writeFile(service_ / "eine Datei.txt", "kein Ordner");
  const std::string missing = testing::servicePath(service_ / "Musterfrima");
  const std::string file = testing::servicePath(service_ / "eine Datei.txt");
  writeFile(service_ / "config.json",
            config(firmaEntry() + R"(, {"Mandant": "Musterfirma", "Path": ")" + missing + R"("},
                    {"Mandant": "Datei", "Path": ")" + file + R"("},
                    {"Mandant": "Belege", "Path": "C:\temp\belege"},
                    {"Mandant": "Ausgetragen", "Path": ""})",
                   kavranoEntry() + R"(, "127.0.0.1:18080", "http://127.0.0.1:18080 ")"));
  ASSERT_TRUE(start());
  const std::vector<Entry> expected = {
      {"WARNING", "Der Ordner \"" + missing +
                      "\" für den Mandanten Musterfirma existiert nicht. Uploads dieses Mandanten schlagen fehl, bis er "
                      "angelegt ist."},
      {"WARNING", "Der Pfad \"" + file + "\" für den Mandanten Datei ist kein Ordner. Uploads dieses Mandanten schlagen fehl."},
      {"WARNING", "Der Pfad für den Mandanten Belege enthält Steuerzeichen: \"C:\\temp\\belege\". In config.json wird "
                  "jeder Backslash doppelt geschrieben, etwa \"C:\\\\Ablage\\\\Belege\"."},
      {"WARNING", "Der Eintrag \"127.0.0.1:18080\" unter KavranoUrls in config.json ist keine http- oder https-URL mit "
                  "Host (etwa http://kavrano:8080) und passt zu keiner Anfrage."},
      {"WARNING", "Der Eintrag \"http://127.0.0.1:18080 \" unter KavranoUrls in config.json hat Leerzeichen am Anfang "
                  "oder Ende und passt zu keiner Anfrage."},
  };
  EXPECT_EQ(logged(), expected);
  // The warnings change nothing: the tenant whose folder works is served.
  auto stored = upload("a.txt", "x");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200) << stored->body;
}

TEST_F(Diagnostics, EmptyListsAreNamedAtTheStart) {
  writeFile(service_ / "config.json", config("", ""));
  ASSERT_TRUE(start());
  const std::vector<Entry> expected = {
      {"WARNING", "Unter Storages in config.json ist kein Mandant eingetragen: kein Upload kann abgelegt werden."},
      {"WARNING", "Unter KavranoUrls in config.json ist kein Kavrano-Server eingetragen: jede Anfrage des Add-ins wird "
                  "abgelehnt."},
  };
  EXPECT_EQ(logged(), expected);
}

// The service runs under its own account, which does not see the drives a user has mapped.
TEST_F(Diagnostics, ADriveTheServiceDoesNotSeeIsNamedAtTheStart) {
  if (!testing::drivesWindowsBuild()) GTEST_SKIP() << "Linux has no drive letters";
  writeFile(service_ / "config.json", config(firmaEntry() + R"(, {"Mandant": "Netz", "Path": "Q:/Ablage"})", kavranoEntry()));
  ASSERT_TRUE(start());
  const std::vector<Entry> expected = {
      {"WARNING", "Das Laufwerk Q: im Pfad \"Q:/Ablage\" für den Mandanten Netz gibt es für den Dienst nicht. Verbundene "
                  "Netzlaufwerke eines Benutzers sieht der Dienst nicht: bitte den UNC-Pfad eintragen "
                  "(\\\\server\\freigabe\\...)."},
  };
  EXPECT_EQ(logged(), expected);
}

// A folder that may well be there but cannot be reached (a share not answering yet at boot, a loop of links)
// is not called missing: the administrator reads the system's reason.
TEST_F(Diagnostics, AFolderThatCannotBeReachedIsNotCalledMissing) {
  std::filesystem::create_directory_symlink(service_ / "Schleife", service_ / "Schleife");
  const std::string loop = testing::servicePath(service_ / "Schleife");
  writeFile(service_ / "config.json",
            config(firmaEntry() + R"(, {"Mandant": "Schleife", "Path": ")" + loop + R"("})", kavranoEntry()));
  ASSERT_TRUE(start());
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "WARNING");
  // The reason is the system's own text: Linux's ELOOP, Windows' ERROR_CANT_RESOLVE_FILENAME.
  const std::string head = "Der Ordner \"" + loop + "\" für den Mandanten Schleife ist nicht erreichbar: ";
  const std::string tail = ". Uploads dieses Mandanten schlagen fehl, solange er nicht erreichbar ist.";
  const std::string& message = entries[0].message;
  EXPECT_TRUE(message.starts_with(head) && message.ends_with(tail) && message.size() > head.size() + tail.size() + 5)
      << message;
  EXPECT_EQ(message.find("existiert nicht"), std::string::npos) << message;
}

// An edit that cannot be read leaves the settings last read in force; the administrator reads that once
// for each new content, and once when the file reads again.
TEST_F(Diagnostics, AnUnreadableEditIsLoggedOnceForEachContentAndItsMendingOnce) {
  const std::string good = config(firmaEntry(), kavranoEntry());
  writeFile(service_ / "config.json", good);
  ASSERT_TRUE(start());
  const auto uploadStored = [&](const char* step) {
    SCOPED_TRACE(step);
    auto answer = upload("a.txt", step);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(readFile(firma() / "a.txt"), step);
  };
  const std::string unreadable =
      "config.json konnte nicht gelesen werden. Es gelten weiter die zuletzt gelesenen Einstellungen. Fehler: ";
  const auto levelsAndStarts = [&] {
    std::vector<std::string> seen;
    for (const auto& entry : logged()) {
      seen.push_back(entry.level + " " + (entry.message.starts_with(unreadable) ? unreadable : entry.message));
    }
    return seen;
  };

  writeFile(service_ / "config.json", good.substr(0, good.size() - 1) + ",}");  // a trailing comma
  uploadStored("erste Änderung");
  uploadStored("noch einmal");
  EXPECT_EQ(levelsAndStarts(), std::vector<std::string>{"WARNING " + unreadable});
  writeFile(service_ / "config.json", good.substr(0, good.size() - 2));  // cut short
  uploadStored("andere Änderung");
  writeFile(service_ / "config.json", good + "\n");
  uploadStored("wieder gut");
  uploadStored("und weiter");
  const std::vector<std::string> expected = {"WARNING " + unreadable, "WARNING " + unreadable,
                                             "INFO config.json wird wieder gelesen. Es gelten die Einstellungen aus der Datei."};
  EXPECT_EQ(levelsAndStarts(), expected);
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_GT(entries[0].message.size(), unreadable.size()) << "the reader's error is missing";
  EXPECT_NE(entries[0].message, entries[1].message) << "each content with its own error";
}

// An edit that reads but does not fit ("Storages": 17) is answered with its errors, as the add-in is told;
// the administrator reads it once for each such content, with the errors, and once when it fits again.
TEST_F(Diagnostics, AnEditThatDoesNotFitIsLoggedOnceForEachContentAndItsMendingOnce) {
  const std::string good = config(firmaEntry(), kavranoEntry());
  writeFile(service_ / "config.json", good);
  ASSERT_TRUE(start());
  const auto answered = [&](const char* step) {
    SCOPED_TRACE(step);
    auto answer = upload("a.txt", step);
    return answer ? std::to_string(answer->status) + " " + answer->body : std::string("no answer");
  };
  const std::string storagesError = "'Storages[0]' expected an object, got integer 17";
  writeFile(service_ / "config.json", R"({"Storages": 17, "KavranoUrls": [)" + kavranoEntry() + "]}");
  EXPECT_EQ(answered("erste"), R"(400 {"Errors":[")" + storagesError + R"("]})" "\n");
  EXPECT_EQ(answered("noch einmal"), R"(400 {"Errors":[")" + storagesError + R"("]})" "\n");
  writeFile(service_ / "config.json", R"({"Storages": [], "PortExtension": 70000, "KavranoUrls": [)" + kavranoEntry() + "]}");
  EXPECT_TRUE(answered("Port").starts_with("400 ")) << answered("Port");
  writeFile(service_ / "config.json", good);
  EXPECT_TRUE(answered("wieder gut").starts_with("200 "));
  EXPECT_TRUE(answered("und weiter").starts_with("200 "));

  const auto entries = logged();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, "WARNING");
  EXPECT_EQ(entries[0].message, "config.json passt nicht: " + storagesError +
                                    ". Anfragen werden mit diesen Fehlern beantwortet, bis die Datei korrigiert ist.");
  EXPECT_EQ(entries[1].level, "WARNING");
  EXPECT_NE(entries[1].message.find("'PortExtension' expected a port up to 65535, got integer 70000"), std::string::npos)
      << entries[1].message;
  EXPECT_EQ(entries[2].level, "INFO");
  EXPECT_EQ(entries[2].message, "config.json passt wieder. Es gelten die Einstellungen aus der Datei.");
}

// A misfit content said once, a fitting one after it, then the first misfit again: that is a new edit
// the administrator made, and is said again.
TEST_F(Diagnostics, AMisfitContentComingBackAfterAFittingOneIsSaidAgain) {
  const std::string good = config(firmaEntry(), kavranoEntry());
  const std::string misfit = R"({"Storages": 17, "KavranoUrls": [)" + kavranoEntry() + "]}";
  writeFile(service_ / "config.json", good);
  ASSERT_TRUE(start());
  for (const auto* content : {&misfit, &good, &misfit}) {
    writeFile(service_ / "config.json", *content);
    ASSERT_TRUE(upload("a.txt", "x"));
  }
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, "WARNING");
  EXPECT_TRUE(entries[0].message.starts_with("config.json passt nicht: ")) << entries[0].message;
  EXPECT_EQ(entries[1].message, "config.json passt wieder. Es gelten die Einstellungen aus der Datei.");
  EXPECT_EQ(entries[2], entries[0]);
}

// Two configurations of the same size written one right after the other, each followed at once by an
// upload, on a volume whose files' times tick in whole seconds (as FAT's do in two): within one tick the
// file's size and times stay as they were, and each upload must still go where the configuration just
// written sends it.
TEST(ConfigurationEdits, OfTheSameSizeWithinOneTickAreEachSeen) {
  std::string whyNot;
  const auto volume = testing::LoopVolume::make(whyNot, testing::LoopVolume::Kind::WholeSeconds);
  if (!volume) GTEST_SKIP() << whyNot;
  testing::ServiceUnderTest service("quillon sekunden", volume->root());
  ASSERT_TRUE(service.startKavrano({"--port", "0", "--session", "s1=Firma"}));
  const auto one = service / "ablage 1";
  const auto two = service / "ablage 2";
  std::filesystem::create_directory(one);
  std::filesystem::create_directory(two);
  const std::string kavrano = "\"" + service.kavranoUrl() + "\"";
  const std::string toOne = service.config(testing::ServiceUnderTest::tenantEntry("Firma", one), kavrano);
  const std::string toTwo = service.config(testing::ServiceUnderTest::tenantEntry("Firma", two), kavrano);
  ASSERT_EQ(toOne.size(), toTwo.size());
  writeFile(service / "config.json", toOne);
  ASSERT_TRUE(service.start());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "r" + std::to_string(round);
    writeFile(service / "config.json", toOne);
    auto first = service.upload("s1", name + "a.txt", "x");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    writeFile(service / "config.json", toTwo);
    auto second = service.upload("s1", name + "b.txt", "x");
    ASSERT_TRUE(second);
    ASSERT_EQ(second->status, 200) << second->body;
    EXPECT_TRUE(std::filesystem::exists(one / (name + "a.txt")));
    EXPECT_TRUE(std::filesystem::exists(two / (name + "b.txt")));
  }
}

// A tenant folder that vanished while the service runs: the add-in gets the usual 500, the administrator
// the file, the folder and the system's reason.
TEST_F(Diagnostics, AnUploadTheFileSystemRefusesIsLoggedWithTheFileTheFolderAndTheReason) {
  writeFile(service_ / "config.json", config(firmaEntry(), kavranoEntry()));
  ASSERT_TRUE(start());
  std::filesystem::remove(firma());
  auto answer = upload("Bericht.pdf", "x");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "ERROR");
  const std::string expected = "Die Datei Bericht.pdf für den Mandanten Firma konnte nicht im Ordner \"" +
                               testing::servicePath(firma()) + "\" abgelegt werden: ";
  EXPECT_TRUE(entries[0].message.starts_with(expected)) << entries[0].message;
  EXPECT_GT(entries[0].message.size(), expected.size()) << "the system's reason is missing";
}

// A name a client sends can hold line breaks and escapes, which the entry quoting it as sent must not pass
// on: it stays one entry, with the characters shown. (The file would be stored as its last part, x.pdf.)
TEST_F(Diagnostics, AFileNameWithLineBreaksAndEscapesIsOneEntryShowingThem) {
  writeFile(service_ / "config.json", config(firmaEntry(), kavranoEntry()));
  ASSERT_TRUE(start());
  std::filesystem::remove(firma());
  const std::string body =
      "--grenze\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename*=utf-8''a%0D%0A%5BERROR%5D%3A%2002-01-2027%2000%3A00%3A00%20-%20forged%09%1B%5B2J%2Fx.pdf\r\n\r\nx\r\n"
      "--grenze--\r\n";
  auto answer = testing::httpRequest(service_.port(), "POST", "/upload",
                                     testing::sessionHeaders("s1", service_.kavranoUrl()) + testing::formContentType(), body);
  ASSERT_TRUE(answer);
  const std::string log = readFile(service_ / "log.log");
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 1u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(entries[0].message.find("Die Datei a\\r\\n[ERROR]: 02-01-2027 00:00:00 - forged\\t\\x1b[2J/x.pdf für den Mandanten"),
            std::string::npos)
      << entries[0].message;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// Eight clients failing with one name as fast as they can, each on a kept-alive connection: the failures are one entry, whatever the
// temporary names, and its repeats are counted in a line every 10 seconds while the storm goes on, and
// 10 seconds after it ends without a stop. The counts add up to the failures.
TEST_F(Diagnostics, AStormOfOneFailingNameIsAFewLinesWhoseCountsAddUp) {
  writeFile(service_ / "config.json", config(firmaEntry(), kavranoEntry()));
  ASSERT_TRUE(start());
  std::filesystem::remove(firma());
  const auto until = std::chrono::steady_clock::now() + 25s;
  std::atomic<long> refused{0};
  std::vector<std::thread> clients;
  const std::string body = testing::fileForm("same.pdf", "x");
  const std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              testing::sessionHeaders("s1", service_.kavranoUrl()) + testing::formContentType() +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int client = 0; client < 8; ++client) {
    // Kept-alive connections, as the add-in holds them: a new one for each upload would run through the
    // machine's ephemeral ports, which the other tests' free ports are taken from.
    clients.emplace_back([&] {
      std::optional<testing::HttpConnection> connection;
      while (std::chrono::steady_clock::now() < until) {
        if (!connection) connection.emplace(service_.port());
        if (!connection->send(request)) {
          connection.reset();
          continue;
        }
        auto answer = connection->read();
        if (answer && answer->status == 500) ++refused;
        if (!answer || answer->header("connection") == "close") connection.reset();
      }
    });
  }
  for (auto& client : clients) client.join();
  const std::string first = "Die Datei same.pdf für den Mandanten Firma konnte nicht im Ordner";
  const auto counted = [&] {
    long sum = 0;
    for (const auto& entry : logged()) {
      if (!entry.message.starts_with(first)) return -1L;
      const auto more = entry.message.rfind(" ... ");
      sum += more == std::string::npos ? 1 : std::stol(entry.message.substr(more + 5));
    }
    return sum;
  };
  // The last count comes by itself, 10 seconds after the last repeat it holds; the wait is bounded for a
  // machine that is very busy, not a measure.
  for (int wait = 0; wait < 600 && counted() != refused.load(); ++wait) std::this_thread::sleep_for(100ms);
  const auto entries = logged();
  std::printf("[ %ld refused uploads, %zu entries ]\n", refused.load(), entries.size());
  EXPECT_GT(refused.load(), 100) << "too few refusals to say anything";
  EXPECT_EQ(counted(), refused.load());
  EXPECT_LT(entries.size(), 20u);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].message.find(".tmp"), std::string::npos) << entries[0].message;
}

// A program with a valid session can make uploads fail as fast as it sends them (here the tenant folder is
// gone), each an ERROR entry. A minute of that from 8 connections leaves log.log and log.1.log within their
// bound of 10 MiB each, in the format of every entry, and the newest entry last in log.log.
TEST_F(Diagnostics, AMinuteOfRefusedUploadsLeavesTheLogWithinItsBoundAndTheNewestEntryLast) {
  writeFile(service_ / "config.json", config(firmaEntry(), kavranoEntry()));
  ASSERT_TRUE(start());
  std::filesystem::remove(firma());
  constexpr int kConnections = 8;
  constexpr std::uint64_t kBound = 10 * 1024 * 1024;
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::atomic<long> refused{0};
  std::atomic<long> unexpected{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < kConnections; ++client) {
    clients.emplace_back([&, client] {
      std::optional<testing::HttpConnection> connection;
      for (long i = 0; std::chrono::steady_clock::now() < until; ++i) {
        // Names of their own, so that the entries differ and only the bound holds them.
        const std::string body = testing::fileForm("Flut " + std::to_string(client) + "-" + std::to_string(i) + ".pdf", "x");
        if (!connection) connection.emplace(service_.port());
        if (!connection->send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              testing::sessionHeaders("s1", service_.kavranoUrl()) + testing::formContentType() +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) {
          connection.reset();
          continue;
        }
        auto answer = connection->read();
        if (answer && answer->status == 500) {
          ++refused;
        } else {
          ++unexpected;
        }
        if (!answer || answer->header("connection") == "close") connection.reset();
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(unexpected.load(), 0);
  auto last = upload("Zuletzt.pdf", "x");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 500);

  const auto logFile = service_ / "log.log";
  const auto previous = service_ / "log.1.log";
  const std::uint64_t newest = std::filesystem::file_size(logFile);
  const std::uint64_t before = std::filesystem::exists(previous) ? std::filesystem::file_size(previous) : 0;
  std::printf("[ %ld uploads refused in a minute; log.log %.1f MiB, log.1.log %.1f MiB ]\n", refused.load(),
              static_cast<double>(newest) / (1024 * 1024), static_cast<double>(before) / (1024 * 1024));
  EXPECT_GT(refused.load(), 100) << "too few refusals to say anything";
  EXPECT_LE(newest, kBound);
  EXPECT_LE(before, kBound);
  const auto entries = logged();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().level, "ERROR");
  EXPECT_TRUE(entries.back().message.starts_with("Die Datei Zuletzt.pdf für den Mandanten Firma konnte nicht im Ordner"))
      << entries.back().message;
  // Every line of log.log is an entry of its own: nothing torn by the change of files.
  std::size_t lines = 0;
  for (const char c : readFile(logFile)) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, entries.size());
}

}  // namespace
}  // namespace quillon

// What an administrator reads in log.log about a configuration that cannot work: warnings at the start,
// an edit that cannot be read, an upload the file system refused. A working configuration logs nothing.
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/temp_folder.hpp"
#include "system/child_process.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HttpAnswer;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

struct Entry {
  std::string level;
  std::string message;
  bool operator==(const Entry&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Entry& entry) {
    return out << "[" << entry.level << "] " << entry.message;
  }
};

// The entries of a log.log, each message without the line break that ends it.
std::vector<Entry> entriesOf(const std::string& log) {
  const std::regex start(R"(\[(\w+)\]: \d\d-\d\d-\d{4} \d\d:\d\d:\d\d - )");
  std::vector<Entry> entries;
  std::vector<std::pair<std::smatch::difference_type, std::smatch::difference_type>> bounds;
  std::vector<std::string> levels;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), start); it != std::sregex_iterator(); ++it) {
    bounds.emplace_back(it->position(), it->position() + it->length());
    levels.push_back((*it)[1].str());
  }
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto end = i + 1 < bounds.size() ? bounds[i + 1].first : static_cast<std::smatch::difference_type>(log.size());
    std::string message = log.substr(static_cast<std::size_t>(bounds[i].second),
                                     static_cast<std::size_t>(end - bounds[i].second));
    if (!message.empty() && message.back() == '\n') message.pop_back();
    entries.push_back({levels[i], message});
  }
  return entries;
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = testing::installService(folder_.path());
    standIn_.emplace(KAVRANO_STANDIN, std::vector<std::string>{"--port", "0", "--session", "s1=Firma"});
    kavranoUrl_ = testing::listeningUrl(*standIn_, 10s);
    ASSERT_FALSE(kavranoUrl_.empty()) << standIn_->outputSoFar();
    port_ = testing::freePort();
    std::filesystem::create_directory(firma());
  }

  std::filesystem::path firma() const { return folder_ / "ablage Firma"; }
  std::string config(const std::string& storages, const std::string& urls) const {
    return "{\"Storages\": [" + storages + "], \"PortExtension\": " + std::to_string(port_) + ", \"KavranoUrls\": [" +
           urls + "]}";
  }
  std::string firmaEntry() const { return R"({"Mandant": "Firma", "Path": ")" + testing::servicePath(firma()) + R"("})"; }
  std::string kavranoEntry() const { return "\"" + kavranoUrl_ + "\""; }

  // Starts the service on the configuration written; false when it does not come up.
  ::testing::AssertionResult start() {
    service_.emplace(exe_, std::vector<std::string>{});
    if (service_->waitForOutput("http server started", 10s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << service_->outputSoFar() << readFile(folder_ / "log.log");
  }

  std::optional<HttpAnswer> upload(const std::string& name, const std::string& content) {
    return testing::httpRequest(port_, "POST", "/upload",
                                "kvSessionId: s1\r\nkvPublicUrl: " + kavranoUrl_ +
                                    "\r\nContent-Type: multipart/form-data; boundary=grenze\r\n",
                                "--grenze\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                                    "\"\r\n\r\n" + content + "\r\n--grenze--\r\n");
  }

  std::vector<Entry> logged() const { return entriesOf(readFile(folder_ / "log.log")); }

  TempFolder folder_{"quillon diagnose ä"};
  std::filesystem::path exe_;
  std::optional<ChildProcess> standIn_;
  std::optional<ChildProcess> service_;
  std::string kavranoUrl_;
  std::uint16_t port_ = 0;
};

TEST_F(Diagnostics, AWorkingConfigurationLogsNothingAtTheStartOrForUploads) {
  writeFile(folder_ / "config.json", config(firmaEntry(), kavranoEntry()));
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
  writeFile(folder_ / "eine Datei.txt", "kein Ordner");
  const std::string missing = testing::servicePath(folder_ / "Musterfrima");
  const std::string file = testing::servicePath(folder_ / "eine Datei.txt");
  writeFile(folder_ / "config.json",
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
  writeFile(folder_ / "config.json", config("", ""));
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
  writeFile(folder_ / "config.json", config(firmaEntry() + R"(, {"Mandant": "Netz", "Path": "Q:/Ablage"})", kavranoEntry()));
  ASSERT_TRUE(start());
  const std::vector<Entry> expected = {
      {"WARNING", "Das Laufwerk Q: im Pfad \"Q:/Ablage\" für den Mandanten Netz gibt es für den Dienst nicht. Verbundene "
                  "Netzlaufwerke eines Benutzers sieht der Dienst nicht: bitte den UNC-Pfad eintragen "
                  "(\\\\server\\freigabe\\...)."},
  };
  EXPECT_EQ(logged(), expected);
}

// An edit that cannot be read leaves the settings last read in force; the administrator reads that once
// for each new content, and once when the file reads again.
TEST_F(Diagnostics, AnUnreadableEditIsLoggedOnceForEachContentAndItsMendingOnce) {
  const std::string good = config(firmaEntry(), kavranoEntry());
  writeFile(folder_ / "config.json", good);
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

  writeFile(folder_ / "config.json", good.substr(0, good.size() - 1) + ",}");  // a trailing comma
  uploadStored("erste Änderung");
  uploadStored("noch einmal");
  EXPECT_EQ(levelsAndStarts(), std::vector<std::string>{"WARNING " + unreadable});
  writeFile(folder_ / "config.json", good.substr(0, good.size() - 2));  // cut short
  uploadStored("andere Änderung");
  writeFile(folder_ / "config.json", good + "\n");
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

// A tenant folder that vanished while the service runs: the add-in gets the usual 500, the administrator
// the file, the folder and the system's reason.
TEST_F(Diagnostics, AnUploadTheFileSystemRefusesIsLoggedWithTheFileTheFolderAndTheReason) {
  writeFile(folder_ / "config.json", config(firmaEntry(), kavranoEntry()));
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

}  // namespace
}  // namespace quillon

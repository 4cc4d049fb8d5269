#include "config/config.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// JSON text for a path, so Windows backslashes survive.
std::string jsonText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string tenants(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  std::string json = "{\"Storages\": [";
  for (const auto& [mandant, path] : entries) {
    if (json.back() != '[') json += ", ";
    json += "{\"Mandant\": " + jsonText(mandant) + ", \"Path\": " + jsonText(path) + "}";
  }
  return json + "], \"PortExtension\": 8080}";
}

class ConfigFile : public ::testing::Test {
 protected:
  ConfigFile() { log::setupAt(folder_ / "log.log"); }
  ~ConfigFile() override { log::setupAt(folder_ / "log.log"); }

  std::string folderText() const { return platform::pathToUtf8(folder_.path()); }
  std::string logText() const { return readFile(folder_ / "log.log"); }

  TempFolder folder_;
  ConfigStore store_;
};

TEST_F(ConfigFile, NoFileWritesTheDefaultLogsAndFails) {
  auto first = store_.load(folderText());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "Config File \"config\" Not Found in [\"" + folderText() + "\"]");
  EXPECT_TRUE(first.error().Errors.empty());
  EXPECT_EQ(readFile(folder_ / "config.json"), kDefaultConfig);

  // The message ends in a line break, so the entry is followed by an empty line.
  const std::regex entry(R"(\[ERROR\]: \d\d-\d\d-\d{4} \d\d:\d\d:\d\d - Das Konfigurationsfile konnte nicht )"
                         R"(gelesen werden\. Fehler:, Config File "config" Not Found in \[".*"\] \n\n)");
  EXPECT_TRUE(std::regex_match(logText(), entry)) << logText();

  // The next start reads the default: nothing configured yet.
  ConfigStore next;
  auto second = next.load(folderText());
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, Configuration{});
}

TEST_F(ConfigFile, JsonIsPreferredOverYaml) {
  writeFile(folder_ / "config.yaml", "PortExtension: 1\n");
  writeFile(folder_ / "config.toml", "PortExtension = 2\n");
  writeFile(folder_ / "config.json", R"({"PortExtension": 3})");
  auto loaded = store_.load(folderText());
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->PortExtension, 3);
  EXPECT_EQ(store_.foundFile(), folder_ / "config.json");
}

TEST_F(ConfigFile, LaterExtensionsAreFoundInTheirOrder) {
  writeFile(folder_ / "config.ini", "PortExtension = 12\n");
  writeFile(folder_ / "config.env", "PortExtension=11\n");
  auto loaded = store_.load(folderText());
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->PortExtension, 11);
}

TEST_F(ConfigFile, AFolderNamedLikeTheFileIsNoFile) {
  std::filesystem::create_directory(folder_ / "config.json");
  writeFile(folder_ / "config.toml", "PortExtension = 2\n");
  auto loaded = store_.load(folderText());
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->PortExtension, 2);
}

TEST_F(ConfigFile, MalformedFileStaysAsItWasAndIsLogged) {
  const std::string broken = "{\n  \"Storages\": [\n    {\"Mandant\": \"A\",}\n";
  writeFile(folder_ / "config.json", broken);
  auto loaded = store_.load(folderText());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().text.starts_with("config.json: line 3: ")) << loaded.error().text;
  EXPECT_EQ(readFile(folder_ / "config.json"), broken);
  EXPECT_NE(logText().find("Das Konfigurationsfile konnte nicht gelesen werden. Fehler:, config.json: line 3"),
            std::string::npos)
      << logText();
}

TEST_F(ConfigFile, SettingsThatDoNotFitAreLoggedAndListed) {
  writeFile(folder_ / "config.json", R"({"PortExtension": "hoch"})");
  auto loaded = store_.load(folderText());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Errors, std::vector<std::string>{"'PortExtension' expected an integer, got text \"hoch\""});
  EXPECT_NE(logText().find(" - unable to decode into config struct, 1 error(s) decoding:\n\n* 'PortExtension' expected"),
            std::string::npos)
      << logText();
}

TEST_F(ConfigFile, ReloadPicksUpANewTenantAndKeepsTheLastGoodSettings) {
  writeFile(folder_ / "config.json", tenants({{"A", "/a"}}));
  ASSERT_TRUE(store_.load(folderText()));

  writeFile(folder_ / "config.json", tenants({{"A", "/a"}, {"B", "/b"}}));
  auto added = store_.reload();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->StorageCfg.size(), 2u);

  writeFile(folder_ / "config.json", "{ not json");
  auto broken = store_.reload();
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->StorageCfg.size(), 2u);

  std::filesystem::remove(folder_ / "config.json");
  auto deleted = store_.reload();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->StorageCfg.size(), 2u);
  EXPECT_EQ(deleted->PortExtension, 8080);

  // The remembered path is read again, not searched anew.
  writeFile(folder_ / "config.toml", "PortExtension = 1\n");
  auto other = store_.reload();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->PortExtension, 8080);
}

// Decoding is skipped only while the bytes are the same: an edit of the same length within the same second,
// a return to earlier bytes and a file that stops fitting all count from the very next reload.
TEST_F(ConfigFile, ReloadSeesEveryChangeOfTheBytes) {
  writeFile(folder_ / "config.json", R"({"PortExtension": 8081, "Storages": []})");
  ASSERT_TRUE(store_.load(folderText()));
  const std::pair<const char*, std::int64_t> edits[] = {
      {R"({"PortExtension": 8082, "Storages": []})", 8082},
      {R"({"PortExtension": 8082, "Storages": []})", 8082},
      {R"({"PortExtension": 8081, "Storages": []})", 8081},
  };
  for (const auto& [text, port] : edits) {
    writeFile(folder_ / "config.json", text);
    auto reloaded = store_.reload();
    ASSERT_TRUE(reloaded) << reloaded.error().text;
    EXPECT_EQ(reloaded->PortExtension, port) << text;
  }
  writeFile(folder_ / "config.json", R"({"PortExtension": "8O81", "Storages": []})");
  for (int i = 0; i < 2; ++i) {
    auto unfit = store_.reload();
    ASSERT_FALSE(unfit);
    EXPECT_EQ(unfit.error().Errors, std::vector<std::string>{"'PortExtension' expected an integer, got text \"8O81\""});
  }
  writeFile(folder_ / "config.json", R"({"PortExtension": 8081, "Storages": []})");
  EXPECT_TRUE(store_.reload());
}

// A file untouched for long is not read again while it stays as it was; an edit that keeps its size and even
// its time of last write (a copy that carries the source's time over, a restore) is still seen at once.
TEST_F(ConfigFile, ReloadSeesAnEditOfALongUntouchedFileThatKeepsItsSizeAndTime) {
  const auto file = folder_ / "config.json";
  writeFile(file, R"({"PortExtension": 8081, "Storages": []})");
  const auto longAgo = std::filesystem::last_write_time(file) - std::chrono::hours(1);
  std::filesystem::last_write_time(file, longAgo);
  ASSERT_TRUE(store_.load(folderText()));
  // The change time that setting the time made must lie back as well before the content is taken as known.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (int i = 0; i < 2; ++i) {
    auto reloaded = store_.reload();
    ASSERT_TRUE(reloaded) << reloaded.error().text;
    EXPECT_EQ(reloaded->PortExtension, 8081);
  }
  writeFile(file, R"({"PortExtension": 8082, "Storages": []})");
  std::filesystem::last_write_time(file, longAgo);
  auto edited = store_.reload();
  ASSERT_TRUE(edited) << edited.error().text;
  EXPECT_EQ(edited->PortExtension, 8082);
}

TEST_F(ConfigFile, ReloadReportsSettingsThatNoLongerFit) {
  writeFile(folder_ / "config.json", tenants({{"A", "/a"}}));
  ASSERT_TRUE(store_.load(folderText()));
  writeFile(folder_ / "config.json", R"({"Storages": 7})");
  auto reloaded = store_.reload();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().Errors, std::vector<std::string>{"'Storages[0]' expected an object, got integer 7"});
}

TEST_F(ConfigFile, ConcurrentReloadsSeeACompleteOldOrNewState) {
  const std::string oldState = tenants({{"A", "/a"}, {"B", "/b"}});
  const std::string newState = tenants({{"C", "/c"}, {"D", "/d"}, {"E", "/e"}});
  writeFile(folder_ / "config.json", oldState);
  ASSERT_TRUE(store_.load(folderText()));

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto settings = store_.reload();
        if (!settings) {
          ++bad;
          continue;
        }
        const auto& storages = settings->StorageCfg;
        const bool isOld = storages.size() == 2 && storages[0].Mandant == "A" && storages[1].Path == "/b";
        const bool isNew = storages.size() == 3 && storages[0].Mandant == "C" && storages[2].Path == "/e";
        if (!isOld && !isNew) ++bad;
      }
    });
  }
  // Rewrites in place, as an editor that truncates and writes does: readers may catch a half-written file.
  for (int round = 0; round < 300; ++round) writeFile(folder_ / "config.json", round % 2 == 0 ? newState : oldState);
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(ConfigFile, TenantFolderWithUmlautsIsAUsablePath) {
  const auto tenantFolder = folder_ / "Mandant Prüfung äöü ß";
  writeFile(folder_ / "config.json", tenants({{"Firma", platform::pathToUtf8(tenantFolder)}}));
  auto loaded = store_.load(folderText());
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_EQ(loaded->StorageCfg.size(), 1u);
  const auto path = platform::pathFromUtf8(loaded->StorageCfg[0].Path);
  std::filesystem::create_directory(path);
  writeFile(path / "datei.txt", "x");
  EXPECT_EQ(readFile(tenantFolder / "datei.txt"), "x");
  std::string listed;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
    if (std::filesystem::is_directory(entry.path())) listed = platform::pathToUtf8(entry.path().filename());
  }
  EXPECT_EQ(listed, "Mandant Prüfung äöü ß");
}

TEST(DefaultConfig, EmptyFolderMeansTheWorkingDirectory) {
  TempFolder folder;
  const auto previous = std::filesystem::current_path();
  // The only test that changes the working directory: the rule it checks is about exactly that.
  std::filesystem::current_path(folder.path());
  writeDefaultConfig("");
  std::filesystem::current_path(previous);
  EXPECT_EQ(readFile(folder / "config.json"), kDefaultConfig);
}

}  // namespace
}  // namespace quillon

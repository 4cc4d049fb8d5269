// What a stored upload leaves on the disk: its data flushed in the temporary file before that file is
// renamed over the destination, and the rename itself on the disk before the answer. A power cut at any
// moment then leaves the old file or the whole new one, never a name for data that is not there, and an
// answered upload is there after the restart.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/temp_folder.hpp"
#include "system/child_process.hpp"
#include "system/loop_volume.hpp"
#include "system/service_under_test.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

struct Call {
  std::string what;
  std::string first;
  std::string second;
};

std::vector<Call> callsIn(const std::string& record) {
  std::vector<Call> calls;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    // Paths hold blanks: "fsync <path> <size>" splits at the last blank, "rename <from> <to>" at the
    // blank before the destination's folder, which the test knows.
    Call call;
    const auto space = line.find(' ');
    call.what = line.substr(0, space);
    const std::string rest = line.substr(space + 1);
    if (call.what == "fsync") {
      const auto last = rest.rfind(' ');
      call.first = rest.substr(0, last);
      call.second = rest.substr(last + 1);
    } else {
      call.first = rest;
    }
    calls.push_back(call);
  }
  return calls;
}

// Starts the service with the call recorder preloaded into its process alone, with `settings` among its
// environment. ASan wants its runtime first and is told that this preload is meant.
::testing::AssertionResult startRecorded(testing::ServiceUnderTest& service,
                                         const std::vector<std::pair<std::string, std::string>>& settings) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanBefore = asan != nullptr ? asan : "";
  ::setenv("LD_PRELOAD", RECORD_CALLS_LIBRARY, 1);
  for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("ASAN_OPTIONS", (asanBefore.empty() ? std::string() : asanBefore + ":").append("verify_asan_link_order=0").c_str(), 1);
  auto started = service.start();
  ::unsetenv("LD_PRELOAD");
  for (const auto& [name, value] : settings) ::unsetenv(name.c_str());
  if (asan != nullptr) {
    ::setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  return started;
}

// The stand-in Kavrano, its session s1 of the tenant Firma, and Firma's folder "ablage" in the service's
// folder, where an older Bericht.pdf lies. The folder, or the empty path if the stand-in did not start.
std::filesystem::path withOneTenant(testing::ServiceUnderTest& service) {
  const auto tenant = service / "ablage";
  std::filesystem::create_directory(tenant);
  writeFile(tenant / "Bericht.pdf", "alt");
  if (!service.startKavrano({"--port", "0", "--session", "s1=Firma"})) return {};
  service.writeConfig(testing::ServiceUnderTest::tenantEntry("Firma", tenant));
  return tenant;
}

TEST(Durability, AnUploadIsFlushedWholeBeforeItIsRenamedOverTheDestination) {
  if (testing::drivesWindowsBuild()) {
    GTEST_SKIP() << "the calls are seen through a library preloaded into a Linux process; the Windows build "
                    "flushes the same way, seen in what a power cut leaves (PowerCut below)";
  }
  testing::ServiceUnderTest service("quillon durabel ä");
  const auto tenant = withOneTenant(service);
  ASSERT_FALSE(tenant.empty());
  const auto record = service / "calls.txt";
  ASSERT_TRUE(startRecorded(service, {{"QUILLON_RECORD_CALLS", record.string()}}));

  const std::string content(3 * 1024 * 1024 + 17, 'd');
  auto answer = service.upload("s1", "Bericht.pdf", content);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  ASSERT_EQ(readFile(tenant / "Bericht.pdf"), content);

  const std::string destination = (tenant / "Bericht.pdf").string();
  const auto calls = callsIn(readFile(record));
  std::optional<std::size_t> renamed;
  std::string temporary;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string suffix = " " + destination;
    if (calls[i].what == "rename" && calls[i].first.ends_with(suffix)) {
      renamed = i;
      temporary = calls[i].first.substr(0, calls[i].first.size() - suffix.size());
    }
  }
  ASSERT_TRUE(renamed) << "no rename over " << destination << " in:\n" << readFile(record);
  EXPECT_EQ(std::filesystem::path(temporary).parent_path(), tenant) << "the temporary file lies in another folder";
  bool flushedWhole = false;
  for (std::size_t i = 0; i < *renamed; ++i) {
    if (calls[i].what == "fsync" && calls[i].first == temporary && calls[i].second == std::to_string(content.size())) {
      flushedWhole = true;
    }
  }
  EXPECT_TRUE(flushedWhole) << "the temporary file " << temporary << " was not flushed whole before its rename:\n"
                            << readFile(record);
}

// A flush the disk refuses means the upload is not safely stored, whatever the rename did: the add-in is told
// 500, and the administrator reads which flush failed and why, in the system's words. A refused flush of the
// file itself comes before the rename and leaves the old file; a full disk is told as such.
TEST(Durability, AFlushTheDiskRefusesIsAnswered500AndLoggedWithItsReason) {
  if (testing::drivesWindowsBuild()) {
    GTEST_SKIP() << "the flush is made to fail through a library preloaded into a Linux process";
  }
  struct Case {
    const char* name;
    bool folderItself;
    int code;
    std::string reason;  // the log line's end; %s for the tenant folder
    bool oldFileKept;
  };
  const Case cases[] = {
      {"TheFileOnAFullDisk", false, ENOSPC, "fsync: No space left on device", true},
      {"TheFileOnAFailingDisk", false, EIO, "fsync: Input/output error", true},
      {"TheFolderAfterTheRename", true, EIO, "fsync %s: Input/output error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServiceUnderTest service("quillon refused flush");
    const auto tenant = withOneTenant(service);
    ASSERT_FALSE(tenant.empty());
    const std::string failing = c.folderItself ? tenant.string() : tenant.string() + "/*";
    ASSERT_TRUE(startRecorded(service, {{"QUILLON_FAIL_FSYNC", failing}, {"QUILLON_FAIL_ERRNO", std::to_string(c.code)}}));

    auto answer = service.upload("s1", "Bericht.pdf", "neu");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, "{\"message\":\"Internal Server Error\"}\n");
    std::string reason = c.reason;
    if (const auto at = reason.find("%s"); at != std::string::npos) reason.replace(at, 2, tenant.string());
    const auto entries = service.logged();
    ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    EXPECT_EQ(entries[0].level, "ERROR");
    EXPECT_EQ(entries[0].message, "Die Datei Bericht.pdf für den Mandanten Firma konnte nicht im Ordner \"" +
                                      tenant.string() + "\" abgelegt werden: " + reason);
    if (c.oldFileKept) {
      EXPECT_EQ(readFile(tenant / "Bericht.pdf"), "alt");
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tenant)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Bericht.pdf"}) << "a temporary file was left behind";
  }
}

// The names in `folder` and what each holds; the folder the file system keeps for its repairs left out.
std::map<std::string, std::string> contentsOf(const std::filesystem::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "lost+found") found[name] = readFile(entry.path());
  }
  return found;
}

// A tenant folder on a volume of its own, a first service storing into it, and after a power cut a second
// service, started on what the disk had kept, in the same service folder.
class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    volume_ = testing::LoopVolume::make(whyNot);
    if (!volume_) GTEST_SKIP() << whyNot;
    tenant_ = volume_->root() / "Ablage";
    std::filesystem::create_directory(tenant_);
    ASSERT_TRUE(service_.startKavrano({"--port", "0", "--session", "s1=Firma"}));
    service_.writeConfig(testing::ServiceUnderTest::tenantEntry("Firma", tenant_));
  }

  // Cuts the power now: what the disk received is mounted anew, the first service killed, and the second
  // one started on the kept volume; what its tenant folder holds once it has cleared up at its start.
  std::map<std::string, std::string> cutAndRestart() {
    after_ = volume_->afterPowerCut();
    service_.process().signal(SIGKILL);
    (void)service_.process().wait(30s);
    service_.forget();
    if (!after_) {
      ADD_FAILURE() << "the copied image could not be mounted";
      return {};
    }
    service_.writeConfig(testing::ServiceUnderTest::tenantEntry("Firma", after_->root() / "Ablage"));
    if (auto started = service_.start(); !started) {
      ADD_FAILURE() << started.message();
      return {};
    }
    return contentsOf(after_->root() / "Ablage");
  }

  // Declared first, so that the volumes are unmounted after the service that uses them has ended.
  std::optional<testing::LoopVolume> volume_;
  std::optional<testing::LoopVolume> after_;
  testing::ServiceUnderTest service_{"quillon stromausfall"};
  std::filesystem::path tenant_;
};

// Four replaces of existing names at once, then four new names at once, into one folder: every answered
// upload is on the disk with its answered content the moment its answer is out, and the restart leaves
// nothing else there. (New names come last: a later flush of any kind would carry an earlier rename along.)
TEST_F(PowerCut, RightAfterTheAnswersEveryAnsweredUploadIsThereWhole) {
  constexpr int kEach = 4;
  for (int i = 0; i < kEach; ++i) writeFile(tenant_ / ("Bericht " + std::to_string(i) + ".pdf"), "alt");
  volume_->flush();
  ASSERT_TRUE(service_.start());
  std::map<std::string, std::string> answered;
  for (const std::string stem : {"Bericht ", "Neu "}) {
    std::vector<std::pair<std::string, std::future<std::optional<testing::HttpAnswer>>>> uploads;
    for (int i = 0; i < kEach; ++i) {
      const std::string name = stem + std::to_string(i) + ".pdf";
      const std::string content(64 * 1024 + static_cast<std::size_t>(i), static_cast<char>(stem[0] + i));
      answered[name] = content;
      uploads.emplace_back(name, std::async(std::launch::async, [&, name, content] { return service_.upload("s1", name, content); }));
    }
    for (auto& [name, upload] : uploads) {
      auto answer = upload.get();
      ASSERT_TRUE(answer) << name;
      ASSERT_EQ(answer->status, 200) << name << ": " << answer->body;
    }
  }
  const auto kept = cutAndRestart();
  EXPECT_EQ(kept.size(), answered.size());
  for (const auto& [name, content] : answered) {
    SCOPED_TRACE(name);
    const auto found = kept.find(name);
    ASSERT_NE(found, kept.end()) << "the answered file is gone";
    EXPECT_EQ(found->second.size(), content.size());
    EXPECT_TRUE(found->second == content) << "the name holds other content: " << found->second.substr(0, 8);
  }
}

bool isStopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

// The power cut at each step of a replace: before the data's flush, after it, before and after the rename,
// before and after the folder's flush. Each leaves the old content or the whole new one: the old one before
// the rename, the new one once the folder is flushed or the upload answered; and the restart clears the
// temporary file away.
TEST_F(PowerCut, AtEachStepOfAReplaceTheNameHoldsTheOldOrTheWholeNewFile) {
  if (testing::drivesWindowsBuild()) {
    GTEST_SKIP() << "the steps are stopped at by a library preloaded into a Linux process; the Windows build is "
                    "cut right after its answers (above) and killed at random moments (below)";
  }
  enum class Kept { Old, Either, New };
  struct Step {
    int moment;  // among those before and after each flush and rename in the tenant folder
    const char* what;
    // Between the rename and the folder's flush the rename may reach the disk with any other flush of the
    // volume, which another test's may be.
    Kept kept;
  };
  const Step steps[] = {{0, "before the data's flush", Kept::Old},      {1, "after the data's flush", Kept::Old},
                        {2, "before the rename", Kept::Old},            {3, "after the rename", Kept::Either},
                        {4, "before the folder's flush", Kept::Either}, {5, "after the folder's flush", Kept::New}};
  const std::string content(200 * 1024, 'n');
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    writeFile(tenant_ / "Vertrag.pdf", "alt");
    volume_->flush();
    ASSERT_TRUE(startRecorded(service_, {{"QUILLON_STOP_IN", tenant_.string()}, {"QUILLON_STOP_AT", std::to_string(step.moment)}}));
    auto upload = std::async(std::launch::async, [&] { return service_.upload("s1", "Vertrag.pdf", content); });
    // Until the service has stopped itself at the step, or answered without ever reaching it.
    const pid_t pid = service_.process().pid();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!isStopped(pid) && upload.wait_for(10ms) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neither stopped nor answered";
    }
    bool answered = false;
    if (upload.wait_for(0s) == std::future_status::ready) {
      const auto answer = upload.get();
      answered = answer && answer->status == 200;
    }
    const auto kept = cutAndRestart();
    ASSERT_EQ(kept.size(), 1u) << "names left: " << kept.size();
    ASSERT_EQ(kept.begin()->first, "Vertrag.pdf");
    const std::string& held = kept.begin()->second;
    EXPECT_TRUE(held == "alt" || held == content) << held.size() << " bytes";
    if (step.kept == Kept::New || answered) {
      EXPECT_EQ(held.size(), content.size()) << (answered ? "answered" : "flushed") << ", but not on the disk";
    } else if (step.kept == Kept::Old) {
      EXPECT_TRUE(held == "alt") << "before the rename, but " << held.size() << " bytes on the disk";
    }
    // The next step starts from the volume as the first service left it.
    service_.forget();
    service_.writeConfig(testing::ServiceUnderTest::tenantEntry("Firma", tenant_));
    after_.reset();
  }
}

// Whether `content` is one whole upload of the kill test: 32 KiB of one letter.
bool isWholeUpload(const std::string& content) {
  return content.size() == 32 * 1024 && content.find_first_not_of(content[0]) == std::string::npos;
}

// Two clients replacing the same three names over and over, and the service killed at a random moment of it,
// twenty times, each time started again: every name still holds one whole upload, and nothing else is left
// in the folder once the restarted service has cleared up.
TEST(Kills, DuringConcurrentReplacesOfOneNameNeverLoseItsFile) {
  testing::ServiceUnderTest service("quillon abbruch");
  const auto tenant = service / "ablage";
  std::filesystem::create_directory(tenant);
  const std::vector<std::string> names = {"Eins.pdf", "Zwei.pdf", "Drei.pdf"};
  for (const auto& name : names) writeFile(tenant / name, std::string(32 * 1024, 'a'));
  ASSERT_TRUE(service.startKavrano({"--port", "0", "--session", "s1=Firma"}));
  service.writeConfig(testing::ServiceUnderTest::tenantEntry("Firma", tenant));
  std::mt19937 random(std::random_device{}());
  constexpr int kKills = 20;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    ASSERT_TRUE(service.start());
    std::atomic<int> stored{0};
    std::atomic<int> ended{0};
    std::string refusal;  // what ended a client before the kill, written by the first to end
    testing::Cutoff afterTheKill;
    std::vector<std::thread> clients;
    for (int client = 0; client < 2; ++client) {
      clients.emplace_back([&, client] {
        for (int i = 0;; ++i) {
          const auto& name = names[static_cast<std::size_t>(i + client) % names.size()];
          const auto answer = service.upload("s1", name, std::string(32 * 1024, static_cast<char>('b' + (i + client) % 24)),
                                             &afterTheKill);
          if (!answer || answer->status != 200) {
            if (ended++ == 0) refusal = answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
            return;
          }
          ++stored;
        }
      });
    }
    // At a random moment once the replaces run, whatever step each of them is at.
    while (stored.load() < 2 && ended.load() == 0) std::this_thread::sleep_for(1ms);
    const bool replacing = ended.load() == 0;
    if (replacing) std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
    service.process().signal(SIGKILL);
    (void)service.process().wait(30s);
    afterTheKill.cutAll();
    for (auto& client : clients) client.join();
    ASSERT_TRUE(replacing) << "an upload before the kill was answered " << refusal;
    service.forget();
    ASSERT_TRUE(service.start());
    const auto kept = contentsOf(tenant);
    std::set<std::string> listed;
    for (const auto& [name, content] : kept) {
      listed.insert(name);
      EXPECT_TRUE(isWholeUpload(content)) << name << ": " << content.size() << " bytes";
    }
    ASSERT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
    service.forget();
  }
}

}  // namespace
}  // namespace quillon

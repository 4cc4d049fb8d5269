// The order in which a stored upload reaches the disk, seen in the calls the Linux service makes: its data
// is flushed in the temporary file, and only then is that file renamed over the destination. A crash at
// any moment then leaves the old file or the whole new one, never a name for data that is not there.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/temp_folder.hpp"
#include "system/child_process.hpp"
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

TEST(Durability, AnUploadIsFlushedWholeBeforeItIsRenamedOverTheDestination) {
  if (testing::drivesWindowsBuild()) {
    GTEST_SKIP() << "the calls are seen through a library preloaded into a Linux process; the Windows build "
                    "flushes with FlushFileBuffers before MoveFileEx or ReplaceFile (tests/windows)";
  }
  testing::ServiceUnderTest service("quillon durabel ä");
  const auto tenant = service / "ablage";
  std::filesystem::create_directory(tenant);
  writeFile(tenant / "Bericht.pdf", "alt");
  ASSERT_TRUE(service.startKavrano({"--port", "0", "--session", "s1=Firma"}));
  service.writeConfig(testing::ServiceUnderTest::tenantEntry("Firma", tenant));
  const auto record = service / "calls.txt";
  // Only the service's process has the recorder; ASan wants its runtime first and is told that this
  // preload is meant.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanBefore = asan != nullptr ? asan : "";
  ::setenv("LD_PRELOAD", RECORD_CALLS_LIBRARY, 1);
  ::setenv("QUILLON_RECORD_CALLS", record.c_str(), 1);
  ::setenv("ASAN_OPTIONS", (asanBefore.empty() ? std::string() : asanBefore + ":").append("verify_asan_link_order=0").c_str(), 1);
  const auto started = service.start();
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("QUILLON_RECORD_CALLS");
  if (asan != nullptr) {
    ::setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  ASSERT_TRUE(started);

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

}  // namespace
}  // namespace quillon

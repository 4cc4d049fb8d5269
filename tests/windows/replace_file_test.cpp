// Replacing a file that others hold open for a moment, as virus scanners and the search indexer do on every
// Windows machine, and concurrent replaces of one name.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/win32.hpp"

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// Opens `path` without sharing anything, as an editor holding a document does, for `span`.
class HeldOpen {
 public:
  HeldOpen(const std::filesystem::path& path, std::chrono::milliseconds span)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)),
        releaser_([this, span] {
          std::this_thread::sleep_for(span);
          handle_.reset();
        }) {}
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  ~HeldOpen() { releaser_.join(); }
  bool held() const { return static_cast<bool>(handle_); }

 private:
  platform::win::UniqueFileHandle handle_;
  std::thread releaser_;
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

class ConcurrentReplace : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrentReplace, EveryReplaceOfOneNameSucceedsAndOneCompleteContentStays) {
  TempFolder folder("Ersetzen gleichzeitig");
  const auto target = folder / "Bericht.pdf";
  writeFile(target, "alt");
  const int writers = GetParam();
  std::vector<std::string> contents;
  for (int i = 0; i < writers; ++i) contents.push_back(std::string(4096 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26)));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      if (!platform::writeFileReplacing(target, contents[static_cast<std::size_t>(i)], 0666)) ++failed;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  const std::string stayed = readFile(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), stayed), contents.end()) << stayed.size() << " bytes";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Writers, ConcurrentReplace, ::testing::Values(16, 64));

TEST(FileReplace, WaitsForAShortHoldOnTheDestination) {
  TempFolder folder("Ersetzen kurz gehalten");
  const auto target = folder / "Bericht.pdf";
  writeFile(target, "alt");
  writeFile(folder / "neu.tmp", "neu");
  HeldOpen holder(target, 300ms);
  ASSERT_TRUE(holder.held());
  auto replaced = platform::replaceFile(folder / "neu.tmp", target);
  EXPECT_TRUE(replaced) << replaced.error().text;
  EXPECT_EQ(readFile(target), "neu");
}

TEST(FileReplace, GivesUpOnALongHoldAfterAboutTwoSecondsAndChangesNothing) {
  TempFolder folder("Ersetzen lange gehalten");
  const auto target = folder / "Bericht.pdf";
  writeFile(target, "alt");
  writeFile(folder / "neu.tmp", "neu");
  std::expected<void, Error> replaced;
  std::chrono::milliseconds took{};
  {
    HeldOpen holder(target, 5s);
    ASSERT_TRUE(holder.held());
    const auto start = std::chrono::steady_clock::now();
    replaced = platform::replaceFile(folder / "neu.tmp", target);
    took = since(start);
  }
  EXPECT_FALSE(replaced);
  EXPECT_GE(took, 1900ms);
  EXPECT_LE(took, 3500ms);
  EXPECT_EQ(readFile(target), "alt");
  EXPECT_EQ(readFile(folder / "neu.tmp"), "neu");
}

}  // namespace
}  // namespace quillon

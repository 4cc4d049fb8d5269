#include "log/log.hpp"

#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

std::tm fifthOfMarch2024() {
  std::tm time{};
  time.tm_year = 2024 - 1900;
  time.tm_mon = 2;
  time.tm_mday = 5;
  time.tm_hour = 14;
  time.tm_min = 7;
  time.tm_sec = 9;
  return time;
}

struct EntryCase {
  const char* name;
  log::Level level;
  std::string_view message;
  std::string_view entry;
  friend void PrintTo(const EntryCase& row, std::ostream* out) { *out << row.name; }
};
const EntryCase kEntryCases[] = {
    {"Error", log::Level::Error, "kaputt", "[ERROR]: 05-03-2024 14:07:09 - kaputt\n"},
    {"Info", log::Level::Info, "läuft", "[INFO]: 05-03-2024 14:07:09 - läuft\n"},
    {"Panic", log::Level::Panic, "m", "[PANIC]: 05-03-2024 14:07:09 - m\n"},
    {"Fatal", log::Level::Fatal, "m", "[FATAL]: 05-03-2024 14:07:09 - m\n"},
    {"Warning", log::Level::Warning, "m", "[WARNING]: 05-03-2024 14:07:09 - m\n"},
    {"Debug", log::Level::Debug, "m", "[DEBUG]: 05-03-2024 14:07:09 - m\n"},
    {"Trace", log::Level::Trace, "m", "[TRACE]: 05-03-2024 14:07:09 - m\n"},
    {"LevelWithoutName", static_cast<log::Level>(42), "m", "[UNKNOWN]: 05-03-2024 14:07:09 - m\n"},
    {"TrailingLineBreakKept", log::Level::Error, "Fehler:, x \n", "[ERROR]: 05-03-2024 14:07:09 - Fehler:, x \n\n"},
    {"EmptyMessage", log::Level::Info, "", "[INFO]: 05-03-2024 14:07:09 - \n"},
    {"PlaceholdersInMessageStay", log::Level::Info, "%lvl% %time% %msg%",
     "[INFO]: 05-03-2024 14:07:09 - %lvl% %time% %msg%\n"},
};

class LogEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(LogEntry, FollowsTheLineTemplate) {
  EXPECT_EQ(log::formatEntry(GetParam().level, fifthOfMarch2024(), GetParam().message), GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogEntry, ::testing::ValuesIn(kEntryCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LogEntry, PadsSingleDigitsAndUsesTwentyFourHours) {
  std::tm time{};
  time.tm_year = 1999 - 1900;
  time.tm_mon = 11;
  time.tm_mday = 31;
  time.tm_hour = 23;
  time.tm_min = 0;
  time.tm_sec = 0;
  EXPECT_EQ(log::formatEntry(log::Level::Info, time, "x"), "[INFO]: 31-12-1999 23:00:00 - x\n");
}

// Strips the time so whole files can be compared.
std::string withoutTimes(const std::string& text) {
  std::istringstream lines(text);
  std::string line, result;
  while (std::getline(lines, line)) {
    const auto dash = line.find(" - ");
    const auto colon = line.find("]: ");
    if (dash != std::string::npos && colon != std::string::npos && colon < dash) {
      line = line.substr(0, colon + 3) + "<time>" + line.substr(dash);
    }
    result += line + "\n";
  }
  return result;
}

TEST(Logger, WritesInfoAndAboveAndDropsDebugAndTrace) {
  TempFolder folder;
  {
    log::Logger logger(folder / "log.log");
    logger.write(log::Level::Error, "eins");
    logger.write(log::Level::Debug, "nie");
    logger.write(log::Level::Info, "zwei");
    logger.write(log::Level::Trace, "nie");
    logger.write(log::Level::Warning, "drei");
  }
  EXPECT_EQ(withoutTimes(readFile(folder / "log.log")),
            "[ERROR]: <time> - eins\n[INFO]: <time> - zwei\n[WARNING]: <time> - drei\n");
}

TEST(Logger, ShorterRunLeavesNoStaleBytesOfTheLastOne) {
  TempFolder folder;
  const auto path = folder / "log.log";
  const std::string previous = "[ERROR]: 01-01-2020 00:00:00 - a long entry from the run before this one\n";
  writeFile(path, previous);
  {
    log::Logger logger(path);
    logger.write(log::Level::Info, "kurz");
  }
  const std::string text = readFile(path);
  ASSERT_TRUE(text.starts_with(previous)) << text;
  EXPECT_EQ(withoutTimes(text.substr(previous.size())), "[INFO]: <time> - kurz\n");
}

TEST(Logger, EntriesFromManyThreadsNeverInterleave) {
  TempFolder folder;
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  {
    log::Logger logger(folder / "log.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        const std::string message = "thread " + std::to_string(t) + " " + std::string(100, static_cast<char>('a' + t));
        for (int i = 0; i < kEntries; ++i) logger.write(log::Level::Info, message);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::istringstream lines(withoutTimes(readFile(folder / "log.log")));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with("[INFO]: <time> - thread ")) << line;
    const char letter = line.back();
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, letter)) << line;
  }
  EXPECT_EQ(count, kThreads * kEntries);
}

TEST(Logger, UnopenableFileSaysSoOnStdoutAndEachEntryFailsOnStderr) {
  TempFolder folder;
  ::testing::internal::CaptureStdout();
  log::Logger logger(folder / "missing" / "log.log");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("log.log"), std::string::npos) << out;
  EXPECT_NE(out.back(), '\n');

  ::testing::internal::CaptureStderr();
  logger.write(log::Level::Error, "verloren");
  logger.write(log::Level::Error, "verloren");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("Failed to write to log"), std::string::npos) << err;
}

}  // namespace
}  // namespace quillon

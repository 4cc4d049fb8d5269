#include "log/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// tm_year counts from 1900 and tm_mon from zero, so 124 and 2 stand for March 2024. Day 5 and
// month 3 differ, which makes a swapped order visible in the expected 05-03-2024.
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

// GoogleTest finds PrintTo by argument-dependent lookup and prints the row's name instead of its
// raw bytes.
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

// The instantiated suite runs as Cases/LogEntry, so the plain TEST(LogEntry, ...) further down can
// share the name without clashing with this fixture.
class LogEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(LogEntry, FollowsTheLineTemplate) {
  EXPECT_EQ(log::formatEntry(GetParam().level, fifthOfMarch2024(), GetParam().message), GetParam().entry);
}

// The row names become test names, so they must be unique and consist of letters, digits and
// underscores.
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
    // The dashes inside the date have no blanks around them, so the first " - " is the separator
    // before the message, even if the message contains another one.
    const auto dash = line.find(" - ");
    const auto colon = line.find("]: ");
    if (dash != std::string::npos && colon != std::string::npos && colon < dash) {
      // For "[INFO]: 05-03-2024 14:07:09 - x" the bracket is at 5, so the first 8 characters stay
      // and the result is "[INFO]: <time> - x". Lines without both marks pass through unchanged.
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
  // This has to stop the test on failure: substr below throws if the file is shorter than the
  // previous run's text.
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
      // The logger is shared by reference, but t is copied, because the loop goes on changing it
      // while the threads run.
      threads.emplace_back([&logger, t] {
        // Each entry its own text: a repeat of the one before would be counted, not written.
        for (int i = 0; i < kEntries; ++i) {
          logger.write(log::Level::Info, "thread " + std::to_string(t) + " entry " + std::to_string(i) + " " +
                                             std::string(100, static_cast<char>('a' + t)));
        }
      });
    }
    // All threads must have ended before the block destroys the logger they refer to.
    for (auto& thread : threads) thread.join();
  }
  std::istringstream lines(withoutTimes(readFile(folder / "log.log")));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with("[INFO]: <time> - thread ")) << line;
    const char letter = line.back();
    // Thread 0 ends its entries with 100 times "a", thread 7 with 100 times "h". A tail mixing
    // letters means that two entries ran into each other; the total of 8 * 200 = 1600 lines then
    // shows that none was lost or split.
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, letter)) << line;
  }
  EXPECT_EQ(count, kThreads * kEntries);
}

TEST(Logger, UnopenableFileSaysSoOnStdoutAndEachEntryFailsOnStderr) {
  TempFolder folder;
  ::testing::internal::CaptureStdout();
  // The parent folder is not there, so opening fails. The constructor still returns a usable
  // object and reports the failure on standard output, without a line break at the end.
  log::Logger logger(folder / "missing" / "log.log");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("log.log"), std::string::npos) << out;
  EXPECT_NE(out.back(), '\n');

  ::testing::internal::CaptureStderr();
  logger.write(log::Level::Error, "verloren");
  logger.write(log::Level::Error, "auch verloren");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Two lines for two entries: the logger reports each lost entry, not just the first. The texts
  // differ so that the second is not taken for a repeat.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("Failed to write to log"), std::string::npos) << err;
}

// The lines of a log file without their times.
std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::istringstream text(withoutTimes(readFile(file)));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// Whatever a client provokes, the log keeps two files of its bound, and the newest entries, none missing
// between the oldest kept and the last.
TEST(Logger, KeepsTwoFilesWithinTheBoundWithTheNewestEntriesInLogLog) {
  TempFolder folder;
  constexpr std::uint64_t kBound = 4096;
  constexpr int kEntries = 500;
  {
    // An entry with a three-digit number takes 43 bytes, so 500 of them come to more than 20000
    // bytes and the log has to change files several times.
    log::Logger logger(folder / "log.log", log::LogBounds{.fileBytes = kBound});
    for (int i = 0; i < kEntries; ++i) logger.write(log::Level::Error, "Eintrag " + std::to_string(i));
  }
  EXPECT_LE(std::filesystem::file_size(folder / "log.log"), kBound);
  ASSERT_TRUE(std::filesystem::exists(folder / "log.1.log"));
  EXPECT_LE(std::filesystem::file_size(folder / "log.1.log"), kBound);
  auto kept = linesOf(folder / "log.1.log");
  const auto newest = linesOf(folder / "log.log");
  kept.insert(kept.end(), newest.begin(), newest.end());
  // One file of 4096 bytes holds at most 95 entries of 43 bytes, so more than 100 proves that both
  // files contribute.
  ASSERT_GT(kept.size(), 100u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The kept entries must be the last ones without a gap: with 150 kept, the first is number 350
    // and the last 499.
    EXPECT_EQ(kept[i], "[ERROR]: <time> - Eintrag " + std::to_string(kEntries - kept.size() + i)) << i;
  }
}

// A log.1.log that cannot be replaced (here a folder) keeps no entry from being written: log.log grows on.
// What explains a storm of errors stays in view: every log.log a rotation begins starts with the warnings
// kept, once, and then the entries go on.
TEST(Logger, EachNewFileOfARotationStartsWithTheWarningsKeptInView) {
  TempFolder folder;
  {
    log::Logger logger(folder / "log.log", log::LogBounds{.fileBytes = 2048});
    logger.keepInView({"Der Ordner fehlt", "Die Liste ist leer"});
    for (int i = 0; i < 100; ++i) logger.write(log::Level::Error, "Eintrag " + std::to_string(i));
  }
  for (const auto* name : {"log.log", "log.1.log"}) {
    const auto lines = linesOf(folder / name);
    ASSERT_GT(lines.size(), 3u) << name;
    EXPECT_EQ(lines[0], "[WARNING]: <time> - Der Ordner fehlt") << name;
    EXPECT_EQ(lines[1], "[WARNING]: <time> - Die Liste ist leer") << name;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[WARNING]: <time> - Der Ordner fehlt"), 1) << name;
    EXPECT_TRUE(lines[2].starts_with("[ERROR]: <time> - Eintrag ")) << name;
  }
  EXPECT_EQ(linesOf(folder / "log.log").back(), "[ERROR]: <time> - Eintrag 99");
}

// A log.1.log that cannot be replaced (here a folder) keeps no entry from being written: log.log grows on.
TEST(Logger, AnUnreplaceablePredecessorLosesNoEntry) {
  TempFolder folder;
  // The subfolder keeps log.1.log from being empty, so it can neither be overwritten by a rename
  // nor removed as an empty folder.
  std::filesystem::create_directories(folder / "log.1.log" / "belegt");
  {
    // The 200 entries take about 8500 bytes, far beyond the bound of 1024, so the logger meets the
    // blocked change of files while entries are still coming.
    log::Logger logger(folder / "log.log", log::LogBounds{.fileBytes = 1024});
    for (int i = 0; i < 200; ++i) logger.write(log::Level::Error, "Eintrag " + std::to_string(i));
  }
  const auto lines = linesOf(folder / "log.log");
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.back(), "[ERROR]: <time> - Eintrag 199");
}

TEST(Logger, ARepeatedEntryIsCountedAndTheCountWrittenWhenAnotherComes) {
  TempFolder folder;
  {
    log::Logger logger(folder / "log.log");
    // The first entry is written and the other 999 are only counted. The loop has to end within
    // the default summary interval, or the count would be split over several lines.
    for (int i = 0; i < 1000; ++i) logger.write(log::Level::Error, "voll");
    logger.write(log::Level::Warning, "voll");  // another level is another entry
    logger.write(log::Level::Info, "anders");
  }
  EXPECT_EQ(linesOf(folder / "log.log"),
            (std::vector<std::string>{"[ERROR]: <time> - voll", "[ERROR]: <time> - voll ... 999 more times",
                                      "[WARNING]: <time> - voll", "[INFO]: <time> - anders"}));
}

// A few repeats and then quiet: the count is written once its period has passed, without another entry and
// without the log closing (a killed service would otherwise never say it).
TEST(Logger, ARepeatCountIsWrittenAfterItsPeriodWhenNothingElseComes) {
  TempFolder folder;
  log::Logger logger(folder / "log.log", log::LogBounds{.summaryEvery = std::chrono::milliseconds(50)});
  for (int i = 0; i < 3; ++i) logger.write(log::Level::Error, "voll");
  const std::vector<std::string> expected{"[ERROR]: <time> - voll", "[ERROR]: <time> - voll ... 2 more times"};
  // Waits for what the log does by itself; the bound is for a machine that is very busy, not a measure.
  for (int wait = 0; wait < 1000 && linesOf(folder / "log.log") != expected; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(linesOf(folder / "log.log"), expected);
}

// A storm that goes on gives one line a period, and the counts add up to the entries written.
TEST(Logger, AStormIsOneLineAPeriodWhoseCountsAddUp) {
  TempFolder folder;
  constexpr auto kPeriod = std::chrono::milliseconds(50);
  long written = 0;
  {
    log::Logger logger(folder / "log.log", log::LogBounds{.summaryEvery = kPeriod});
    std::vector<std::thread> writers;
    std::atomic<long> count{0};
    const auto end = std::chrono::steady_clock::now() + 10 * kPeriod;
    for (int i = 0; i < 8; ++i) {
      writers.emplace_back([&] {
        while (std::chrono::steady_clock::now() < end) {
          logger.write(log::Level::Error, "voll");
          ++count;
        }
      });
    }
    for (auto& writer : writers) writer.join();
    written = count.load();
  }
  const auto lines = linesOf(folder / "log.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[ERROR]: <time> - voll");
  long counted = 1;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string prefix = "[ERROR]: <time> - voll ... ";
    ASSERT_TRUE(lines[i].starts_with(prefix) && lines[i].ends_with(" more times")) << lines[i];
    counted += std::stol(lines[i].substr(prefix.size()));
  }
  EXPECT_EQ(counted, written);
  // Ten periods, and at most one line more for each period a busy machine's timer lets slip.
  EXPECT_LE(lines.size(), 22u) << written << " entries";
}

// What the rule says at each occurrence, on a clock the test moves: the first at once, the rest counted,
// the count told when its period has passed since the first one counted, and again from nothing after it.
TEST(OnceAPeriod, TellsTheFirstAtOnceAndThenACountEachPeriod) {
  using namespace std::chrono_literals;
  struct Step {
    std::chrono::milliseconds at;
    bool toldAtOnce;
    std::uint64_t countDue;  // due() right after the occurrence
  };
  const Step steps[] = {
      {0ms, true, 0},       // first: told at once, nothing counted
      {1ms, false, 0},      // counted; its period runs from here
      {500ms, false, 0},    // still within
      {1000ms, false, 0},   // 999 ms after the first counted
      {1001ms, false, 4},   // the period has passed: the four counted are due, and cleared
      {1002ms, false, 0},   // a new count, from here
      {2001ms, false, 0},
      {2002ms, false, 3},
  };
  log::OnceAPeriod rule(1s);
  const auto start = log::OnceAPeriod::Clock::time_point{} + 1h;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(rule.occurred(start + step.at), step.toldAtOnce);
    EXPECT_EQ(rule.due(start + step.at), step.countDue);
  }
  EXPECT_FALSE(rule.dueAt());
  (void)rule.occurred(start + 3s);
  EXPECT_EQ(rule.dueAt(), start + 4s);
  EXPECT_EQ(rule.due(start + 3s + 999ms), 0u);
  EXPECT_EQ(rule.due(start + 4s), 1u) << "the owner's timer takes the count at its time, without another occurrence";
  (void)rule.occurred(start + 5s);
  EXPECT_EQ(rule.rest(), 1u) << "what is left at the end is told however young";
  EXPECT_EQ(rule.rest(), 0u);
  rule.start();
  EXPECT_TRUE(rule.occurred(start + 6s)) << "another event is told at once";
}

TEST(LogValue, ControlCharactersAreShownEscapedAndEverythingElseStays) {
  struct Case {
    std::string_view outside;
    std::string_view shown;
  };
  const Case cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\n[ERROR]: 02-01-2027 00:00:00 - forged", "a\\r\\n[ERROR]: 02-01-2027 00:00:00 - forged"},
      {"tab\there", "tab\\there"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"Bericht März ß.pdf", "Bericht März ß.pdf"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [outside, shown] : cases) EXPECT_EQ(log::shownValue(outside), shown);
}

}  // namespace
}  // namespace quillon

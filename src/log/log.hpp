// The process-wide log file log.log beside the executable: levelled entries in one fixed line format.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/once_a_period.hpp"
#include "platform/platform.hpp"

namespace quillon::log {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// Under the control manager the service has no console, so what an administrator must see also goes to the
// Windows event log, with these IDs: every ERROR, INFO and WARNING entry of the log, the listener's failure
// and the port it answers on.
enum EventId : std::uint16_t {
  kErrorEntryEvent = 1,
  kInfoEntryEvent = 2,
  kListenerFailedEvent = 3,
  kListeningEvent = 4,
  kWarningEntryEvent = 5,
};

// One entry: "[%lvl%]: %time% - %msg%" and a line break; the message goes in as it is, not trimmed.
[[nodiscard]] std::string formatEntry(Level level, const std::tm& localTime, std::string_view message);

// A text from outside (a name a client sent, a value Kavrano answered, a reason that quotes them) as an entry
// may hold it: control characters are shown escaped ("\n", "\r", "\t", "\x1b"), so that no client can end
// an entry and write one of its own, nor move a console's cursor. Everything else stays as it is.
[[nodiscard]] std::string shownValue(std::string_view outside);

// How much the log may hold: whatever a client provokes (an upload refused thousands of times a second), the
// disk keeps at most two files of `fileBytes`, log.log and the one before it, log.1.log, the newest entries
// always in log.log. An entry that repeats the one before it is counted instead of written, and the count
// written as the entry with " ... N more times" when another entry comes, `summaryEvery` after the first
// repeat not counted yet (whether more come or not, so that a storm gives one line a period), and when the
// log closes.
struct LogBounds {
  std::uint64_t fileBytes = 10 * 1024 * 1024;
  std::chrono::milliseconds summaryEvery = std::chrono::seconds(10);
};

// Writes entries at Info and above to one file, opened for appending so that a start never leaves bytes
// of an earlier run behind its own lines, and ERROR, WARNING and INFO entries also to the event log (which
// only a service under the control manager writes). Safe to call from any thread.
class Logger {
 public:
  // If the file cannot be opened, the cause is printed to standard output and every entry fails later.
  explicit Logger(const std::filesystem::path& file, LogBounds bounds = {});
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();
  void write(Level level, std::string_view message);
  // Writes the count of repeats not written yet.
  void flush();
  // Warnings that explain what follows (a tenant folder that is missing, an empty list): each new log.log
  // a rotation begins starts with them, so that they are in view beside the errors they explain.
  void keepInView(std::vector<std::string> warnings);

 private:
  struct Last {
    Level level;
    std::string message;
  };
  // Writes the last entry's count, when it has one; `count` 0 writes nothing.
  void writeCount(std::uint64_t count);
  // Writes the count of each repeat once its period has passed.
  void summarise();
  void writeEntry(Level level, std::string_view message);
  void append(std::string_view entry);
  void rotate();
  bool reopen();

  std::mutex mutex_;
  std::filesystem::path path_;
  LogBounds bounds_;
  std::optional<platform::OutputFile> file_;
  std::string openError_;
  std::uint64_t size_ = 0;
  std::uint64_t rotateAt_ = 0;
  bool rotated_ = false;
  std::optional<Last> last_;
  OnceAPeriod repeats_;  // of the last entry
  std::vector<std::string> inView_;
  std::condition_variable repeated_;  // a count has begun, or the log closes
  bool closing_ = false;
  std::thread summaries_;  // last: it runs summarise() on the members above
};

// Opens log.log in the executable folder; called once, first thing in main.
void setup();
// The same for another file: tests read what the process logged. Not for use while other threads log.
void setupAt(const std::filesystem::path& file);

// Writes what the process log still holds back (the count of a repeated entry); before the process ends.
void flush();

// Logger::keepInView for the process log.
void keepInView(std::vector<std::string> warnings);

void error(std::string_view message);
// What the administrator should mend: a setting that cannot work as it is written.
void warning(std::string_view message);
void info(std::string_view message);

}  // namespace quillon::log

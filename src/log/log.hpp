// The process-wide log file log.log beside the executable: levelled entries in one fixed line format.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// Writes entries at Info and above to one file, opened for appending so that a start never leaves bytes
// of an earlier run behind its own lines, and ERROR, WARNING and INFO entries also to the event log (which
// only a service under the control manager writes). Safe to call from any thread.
class Logger {
 public:
  // If the file cannot be opened, the cause is printed to standard output and every entry fails later.
  explicit Logger(const std::filesystem::path& file);
  void write(Level level, std::string_view message);

 private:
  std::mutex mutex_;
  std::optional<platform::OutputFile> file_;
  std::string openError_;
};

// Opens log.log in the executable folder; called once, first thing in main.
void setup();
// The same for another file: tests read what the process logged. Not for use while other threads log.
void setupAt(const std::filesystem::path& file);

void error(std::string_view message);
// What the administrator should mend: a setting that cannot work as it is written.
void warning(std::string_view message);
void info(std::string_view message);

}  // namespace quillon::log

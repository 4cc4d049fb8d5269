#include "log/log.hpp"

#include <chrono>

#include <fmt/format.h>

namespace quillon::log {

namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

void replaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  const auto at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

// log.log's predecessor beside it: "log.1.log".
std::filesystem::path previousLogFile(const std::filesystem::path& file) {
  auto previous = file;
  previous.replace_filename(file.stem().native() + std::filesystem::path(".1").native() + file.extension().native());
  return previous;
}

std::unique_ptr<Logger>& processLogger() {
  static std::unique_ptr<Logger> logger;
  return logger;
}

}  // namespace

std::string formatEntry(Level level, const std::tm& localTime, std::string_view message) {
  // Placeholders are filled in this order, each only at its first place, so a message that itself holds
  // "%lvl%" keeps it: the template's own placeholder comes first.
  std::string entry = "[%lvl%]: %time% - %msg%\n";
  replaceFirst(entry, "%time%",
               fmt::format("{:02}-{:02}-{:04} {:02}:{:02}:{:02}", localTime.tm_mday, localTime.tm_mon + 1,
                           localTime.tm_year + 1900, localTime.tm_hour, localTime.tm_min, localTime.tm_sec));
  replaceFirst(entry, "%msg%", message);
  replaceFirst(entry, "%lvl%", levelName(level));
  return entry;
}

std::string shownValue(std::string_view outside) {
  std::string shown;
  shown.reserve(outside.size());
  for (const char c : outside) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      shown += c;
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else {
      shown += fmt::format("\\x{:02x}", byte);
    }
  }
  return shown;
}

Logger::Logger(const std::filesystem::path& file, LogBounds bounds)
    : path_(file), bounds_(bounds), repeats_(bounds.summaryEvery) {
  auto opened = platform::OutputFile::append(file);
  if (opened) {
    file_.emplace(std::move(*opened));
    std::error_code unknown;
    const auto existing = std::filesystem::file_size(file, unknown);
    size_ = unknown ? 0 : existing;
  } else {
    openError_ = opened.error().text;
    platform::writeStandard(platform::StandardStream::Output, openError_);
  }
  rotateAt_ = bounds_.fileBytes;
  summaries_ = std::thread([this] { summarise(); });
}

Logger::~Logger() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  repeated_.notify_all();
  summaries_.join();
  flush();
}

void Logger::summarise() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    const auto due = repeats_.dueAt();
    if (!due) {
      repeated_.wait(lock);
    } else if (const auto now = std::chrono::steady_clock::now(); now >= *due) {
      writeCount(repeats_.due(now));
    } else {
      repeated_.wait_until(lock, *due);
    }
  }
}

void Logger::flush() {
  std::lock_guard lock(mutex_);
  writeCount(repeats_.rest());
}

void Logger::keepInView(std::vector<std::string> warnings) {
  std::lock_guard lock(mutex_);
  inView_ = std::move(warnings);
}

void Logger::write(Level level, std::string_view message) {
  if (level > Level::Info) return;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (last_ && last_->level == level && last_->message == message) {
    const bool counting = repeats_.dueAt().has_value();
    (void)repeats_.occurred(now);
    // The timer learns of a count that has just begun; one under way it knows of.
    if (!counting) repeated_.notify_all();
    writeCount(repeats_.due(now));
    return;
  }
  writeCount(repeats_.rest());
  last_ = Last{level, std::string(message)};
  repeats_.start();
  if (repeats_.occurred(now)) writeEntry(level, message);
}

void Logger::writeCount(std::uint64_t count) {
  if (!last_ || count == 0) return;
  writeEntry(last_->level, fmt::format("{} ... {} more times", last_->message, count));
}

void Logger::writeEntry(Level level, std::string_view message) {
  append(formatEntry(level, platform::localTime(std::chrono::system_clock::now()), message));
  // Even when log.log cannot be written, the event log may still tell the administrator.
  if (level == Level::Error) platform::reportEvent(platform::EventType::Error, kErrorEntryEvent, message);
  if (level == Level::Warning) platform::reportEvent(platform::EventType::Warning, kWarningEntryEvent, message);
  if (level == Level::Info) platform::reportEvent(platform::EventType::Information, kInfoEntryEvent, message);
}

void Logger::append(std::string_view entry) {
  if (file_ && size_ > 0 && size_ + entry.size() > rotateAt_) rotate();
  // A log.log that could not be opened again after a rotation is tried again at every entry.
  if (!file_ && rotated_) (void)reopen();
  auto written = file_ ? file_->write(entry) : std::expected<void, Error>(std::unexpected(makeError(openError_)));
  if (!written) {
    platform::writeStandard(platform::StandardStream::Error, "Failed to write to log, " + written.error().text + "\n");
    return;
  }
  size_ += entry.size();
}

// log.log becomes log.1.log, replacing the one before, and a new log.log begins. Should the rename fail (a
// program holds log.1.log open without sharing it), the entries go on into log.log, and the next try comes
// after another tenth of the bound, so that a held file costs a try now and then, not one for every entry.
void Logger::rotate() {
  (void)file_->close();
  file_.reset();
  rotated_ = true;
  const bool moved = platform::replaceFile(path_, previousLogFile(path_)).has_value();
  if (moved) size_ = 0;
  rotateAt_ = moved ? bounds_.fileBytes : size_ + bounds_.fileBytes / 10;
  if (!reopen() || !moved) return;
  // Into the file only: the event log has them from when they were first written.
  const auto now = platform::localTime(std::chrono::system_clock::now());
  for (const auto& warning : inView_) {
    const std::string entry = formatEntry(Level::Warning, now, warning);
    if (file_->write(entry)) size_ += entry.size();
  }
}

bool Logger::reopen() {
  auto opened = platform::OutputFile::append(path_);
  if (!opened) {
    openError_ = opened.error().text;
    return false;
  }
  file_.emplace(std::move(*opened));
  return true;
}

void setup() { setupAt(platform::pathFromUtf8(platform::executableFolder() + "/log.log")); }

void setupAt(const std::filesystem::path& file) { processLogger() = std::make_unique<Logger>(file); }

void flush() {
  if (auto& logger = processLogger()) logger->flush();
}

void keepInView(std::vector<std::string> warnings) {
  if (auto& logger = processLogger()) logger->keepInView(std::move(warnings));
}

void error(std::string_view message) {
  if (auto& logger = processLogger()) logger->write(Level::Error, message);
}

void warning(std::string_view message) {
  if (auto& logger = processLogger()) logger->write(Level::Warning, message);
}

void info(std::string_view message) {
  if (auto& logger = processLogger()) logger->write(Level::Info, message);
}

}  // namespace quillon::log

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

Logger::Logger(const std::filesystem::path& file) {
  auto opened = platform::OutputFile::append(file);
  if (opened) {
    file_.emplace(std::move(*opened));
  } else {
    openError_ = opened.error().text;
    platform::writeStandard(platform::StandardStream::Output, openError_);
  }
}

void Logger::write(Level level, std::string_view message) {
  if (level > Level::Info) return;
  std::lock_guard lock(mutex_);
  const std::string entry = formatEntry(level, platform::localTime(std::chrono::system_clock::now()), message);
  auto written = file_ ? file_->write(entry) : std::expected<void, Error>(std::unexpected(makeError(openError_)));
  if (!written) {
    platform::writeStandard(platform::StandardStream::Error, "Failed to write to log, " + written.error().text + "\n");
  }
  // Even when log.log cannot be written, the event log may still tell the administrator.
  if (level == Level::Error) platform::reportEvent(platform::EventType::Error, kErrorEntryEvent, message);
  if (level == Level::Warning) platform::reportEvent(platform::EventType::Warning, kWarningEntryEvent, message);
  if (level == Level::Info) platform::reportEvent(platform::EventType::Information, kInfoEntryEvent, message);
}

void setup() { setupAt(platform::pathFromUtf8(platform::executableFolder() + "/log.log")); }

void setupAt(const std::filesystem::path& file) { processLogger() = std::make_unique<Logger>(file); }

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

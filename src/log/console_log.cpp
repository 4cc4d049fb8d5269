/*
 * Builds the whole line in memory first, so that the platform layer gets prefix, message and line
 * break together.
 */
#include "log/console_log.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace quillon::log {

std::string consoleLine(const std::tm& localTime, std::string_view message) {
  // tm_year counts from 1900 and tm_mon from 0: 124 and 2 give "2024/03".
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", localTime.tm_year + 1900,
                                 localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_hour, localTime.tm_min,
                                 localTime.tm_sec);
  line += message;
  // The prefix keeps back() defined even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

void printError(std::string_view message) {
  const std::string line = consoleLine(platform::localTime(std::chrono::system_clock::now()), message);
  platform::writeStandard(platform::StandardStream::Error, line);
}

}  // namespace quillon::log

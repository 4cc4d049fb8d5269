// The standard-error logger of the control actions and fatal start-up failures: every line starts with the
// local date and time as "2024/03/05 14:07:09 ".
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace quillon::log {

// The prefixed line; a line break is added unless the message already ends in one.
[[nodiscard]] std::string consoleLine(const std::tm& localTime, std::string_view message);

// Prints consoleLine() for now to standard error in one write.
void printError(std::string_view message);

}  // namespace quillon::log

// The entry routine: derive the identity, then perform the action named on the command line or run the
// service. Always ends with status 0; only a failing web service ends the process with 1.
#pragma once

#include <span>

namespace quillon {

[[nodiscard]] int runEntry(std::span<char* const> arguments);

}  // namespace quillon

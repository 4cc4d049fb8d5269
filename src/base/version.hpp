// The version string the program prints in its banner and writes into extension.json. Fixed at build time;
// the start-up may settle it once, before the listener opens, after which it is only read.
#pragma once

#include <string>

namespace quillon {

[[nodiscard]] const std::string& versionString();
void setVersionString(std::string version);

}  // namespace quillon

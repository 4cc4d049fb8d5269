// The version string the program prints in its banner and writes into extension.json. It is settled once,
// where the program begins, and only read after that.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// The version the build was given (the cache variable QUILLON_VERSION); it may be empty.
[[nodiscard]] std::string_view builtVersion();

// Fixes the version for the rest of the process: `built`, or "1.0.0" when that is empty, since the banner
// and the extension package must name one. Called first thing in main, before any thread starts.
void settleVersion(std::string_view built = builtVersion());

[[nodiscard]] const std::string& versionString();

}  // namespace quillon

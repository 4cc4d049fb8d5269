// The version string fixed when the program is built (a CMake cache variable).
#pragma once

#include <string_view>

namespace quillon {

[[nodiscard]] std::string_view buildVersion();

}  // namespace quillon

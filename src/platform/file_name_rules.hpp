// Rules shared by the POSIX and Windows implementations of isPlainFileName; only platform/ includes it.
#pragma once

#include <string_view>

namespace quillon::platform {

[[nodiscard]] bool isPlainFileNameAnywhere(std::string_view name);

}  // namespace quillon::platform

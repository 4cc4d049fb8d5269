#include "platform/file_name_rules.hpp"
#include "platform/platform.hpp"

namespace quillon::platform {

// Linux file systems hold names of up to 255 bytes.
bool isPlainFileName(std::string_view name) { return name.size() <= 255 && isPlainFileNameAnywhere(name); }

}  // namespace quillon::platform

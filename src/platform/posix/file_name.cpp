#include "platform/file_name_rules.hpp"
#include "platform/platform.hpp"

namespace quillon::platform {


bool isPlainFileName(std::string_view name) { return isPlainFileNameAnywhere(name); }

}  // namespace quillon::platform

#include "platform/file_name_rules.hpp"

namespace quillon::platform {

// The rules every system shares; windows/ and posix/ add their own in isPlainFileName.
bool isPlainFileNameAnywhere(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace quillon::platform

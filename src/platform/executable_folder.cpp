#include "platform/platform.hpp"

namespace quillon::platform {

const std::string& executableFolder() {
  // Computed once: the service name, the log path and the configuration search must all agree, even if the
  // executable is moved while the process runs.
  static const std::string folder = [] {
    auto path = executablePath();
    if (!path) return std::string();
    // Cut by hand at the last separator: on Windows the path algebra of std::filesystem does not know
    // network paths. The path is already absolute and clean; a root keeps its separator.
    const std::string separators = {'/', static_cast<char>(std::filesystem::path::preferred_separator)};
    const auto cut = path->find_last_of(separators);
    if (cut == std::string::npos) return std::string();
    std::string parent = path->substr(0, cut);
    if (parent.empty() || parent.back() == ':') parent += path->at(cut);
    return parent;
  }();
  return folder;
}

}  // namespace quillon::platform

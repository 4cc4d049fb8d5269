#include "platform/platform.hpp"

namespace quillon::platform {

const std::string& executableFolder() {
  // Computed once: the service name, the log path and the configuration search must all agree, even if the
  // executable is moved while the process runs.
  static const std::string folder = [] {
    auto path = executablePath();
    if (!path) return std::string();
    auto parent = pathFromUtf8(*path).lexically_normal().parent_path();
    return pathToUtf8(parent);
  }();
  return folder;
}

}  // namespace quillon::platform

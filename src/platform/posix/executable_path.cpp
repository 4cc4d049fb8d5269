#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <cerrno>

#include <unistd.h>

namespace quillon::platform {

std::expected<std::string, Error> executablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    const int code = errno;
    if (length < 0) return std::unexpected(systemError("readlink /proc/self/exe", code));
    // readlink truncates silently; a result that fills the buffer may have been cut.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string pathToUtf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace quillon::platform

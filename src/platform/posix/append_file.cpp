#include "platform/platform.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace quillon::platform {

std::expected<AppendFile, Error> AppendFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0755);
  const int code = errno;
  if (fd < 0) {
    return std::unexpected(makeError("open " + path.string() + ": " + std::generic_category().message(code)));
  }
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::expected<void, Error> AppendFile::write(std::string_view bytes) {
  if (handle_ < 0) return std::unexpected(makeError("write: file is not open"));
  // O_APPEND places the whole buffer at the end in one step; a short write only happens when the disk is
  // full, and then the rest would fail too.
  const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
  const int code = errno;
  if (written < 0) return std::unexpected(makeError("write: " + std::generic_category().message(code)));
  if (static_cast<std::size_t>(written) != bytes.size()) return std::unexpected(makeError("write: short write"));
  return {};
}

}  // namespace quillon::platform

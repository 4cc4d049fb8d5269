#include "platform/platform.hpp"

#include <utility>

#include "platform/windows/win32.hpp"

namespace quillon::platform {

namespace {

constexpr std::intptr_t kClosed = -1;  // INVALID_HANDLE_VALUE as an integer

HANDLE nativeHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

std::expected<AppendFile, Error> AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every WriteFile land at the current end of the file.
  // Sharing read and write lets an administrator open the log while the service runs.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD code = ::GetLastError();
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(makeError("open " + pathToUtf8(path) + ": " + win::systemErrorText(code)));
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(handle));
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() noexcept {
  if (handle_ != kClosed) ::CloseHandle(nativeHandle(handle_));
  handle_ = kClosed;
}

std::expected<void, Error> AppendFile::write(std::string_view bytes) {
  if (handle_ == kClosed) return std::unexpected(makeError("write: file is not open"));
  DWORD written = 0;
  const BOOL ok = ::WriteFile(nativeHandle(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  const DWORD code = ::GetLastError();
  if (!ok) return std::unexpected(makeError("write: " + win::systemErrorText(code)));
  if (written != bytes.size()) return std::unexpected(makeError("write: short write"));
  return {};
}

}  // namespace quillon::platform

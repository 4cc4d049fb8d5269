#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include "platform/windows/win32.hpp"

namespace quillon::platform {

std::expected<std::string, Error> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    const DWORD code = ::GetLastError();
    if (length == 0) return std::unexpected(systemError("GetModuleFileNameW", code));
    // A full buffer means the path was cut (ERROR_INSUFFICIENT_BUFFER); long paths exceed MAX_PATH.
    if (length < buffer.size()) {
      buffer.resize(length);
      // The path as the process was started, in the case it was typed: the folder's identity must not
      // depend on that, so it is named as the file system stores it.
      const std::wstring full = win::fullPath(buffer);
      return win::narrow(win::storedForm(full.empty() ? buffer : full));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(win::widen(utf8)); }

std::string pathToUtf8(const std::filesystem::path& path) { return win::narrow(path.native()); }

}  // namespace quillon::platform

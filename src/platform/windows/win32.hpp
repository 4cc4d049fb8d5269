// Helpers shared by the Windows implementation of the platform seam: ownership of handles, UTF-8/UTF-16
// conversion and system error texts. Only this folder, the installer's
// custom actions (src/installer) and the wine-only tests include it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace quillon::platform::win {

// Owns one handle of the kind Traits describes; Traits says which value means "none" and how to close.
template <class Traits>
class Unique {
 public:
  using Type = typename Traits::Type;

  Unique() noexcept : value_(Traits::invalid()) {}
  explicit Unique(Type value) noexcept : value_(value) {}
  Unique(Unique&& other) noexcept : value_(other.release()) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  [[nodiscard]] Type get() const noexcept { return value_; }
  [[nodiscard]] Type release() noexcept { return std::exchange(value_, Traits::invalid()); }
  void reset(Type value = Traits::invalid()) noexcept {
    if (value_ != Traits::invalid()) Traits::close(value_);
    value_ = value;
  }
  explicit operator bool() const noexcept { return value_ != Traits::invalid(); }

 private:
  Type value_;
};

struct ServiceHandleTraits {  // OpenSCManagerW, OpenServiceW and CreateServiceW return null on failure
  using Type = SC_HANDLE;
  static Type invalid() noexcept { return nullptr; }
  static void close(Type handle) noexcept { ::CloseServiceHandle(handle); }
};
using UniqueServiceHandle = Unique<ServiceHandleTraits>;

struct KernelHandleTraits {  // CreateEventW, CreateProcessW and most kernel objects: null on failure
  using Type = HANDLE;
  static Type invalid() noexcept { return nullptr; }
  static void close(Type handle) noexcept { ::CloseHandle(handle); }
};
using UniqueHandle = Unique<KernelHandleTraits>;

struct FileHandleTraits {  // CreateFileW fails with INVALID_HANDLE_VALUE, not null
  using Type = HANDLE;
  static Type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(Type handle) noexcept { ::CloseHandle(handle); }
};
using UniqueFileHandle = Unique<FileHandleTraits>;

struct RegistryKeyTraits {
  using Type = HKEY;
  static Type invalid() noexcept { return nullptr; }
  static void close(Type key) noexcept { ::RegCloseKey(key); }
};
using UniqueRegistryKey = Unique<RegistryKeyTraits>;

struct EventLogTraits {  // OpenEventLogW returns null on failure
  using Type = HANDLE;
  static Type invalid() noexcept { return nullptr; }
  static void close(Type log) noexcept { ::CloseEventLog(log); }
};
using UniqueEventLog = Unique<EventLogTraits>;

// Windows takes "/" as well as "\" between the parts of a path.
[[nodiscard]] inline bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

[[nodiscard]] std::wstring widen(std::string_view utf8);
[[nodiscard]] std::string narrow(std::wstring_view utf16);

// The system's own message for a Win32 error code, without the trailing line break.
[[nodiscard]] std::string systemErrorText(DWORD code);

// The path in its extended-length form ("\\?\C:\...", "\\?\UNC\server\share\..."), which the file
// functions take beyond MAX_PATH (260 characters): a tenant folder plus a long name easily gets there.
// Resolved first as the system resolves a plain path (fullPath); one already in that form stays as it is.
[[nodiscard]] std::wstring extendedPath(const std::filesystem::path& path);

// GetFullPathNameW: the absolute path with "/" as "\", "." and ".." resolved, at any length. Empty when the
// system cannot resolve it (GetLastError() says why).
[[nodiscard]] std::wstring fullPath(const std::wstring& path);

// The path as the file system stores it: every component in its stored name and case (a long name for an
// 8.3 alias), the drive letter upper case, the plain form for an extended-length one; links are not
// followed. A component that cannot be looked up stays as given, and so does the server and share of a
// network path.
[[nodiscard]] std::wstring storedForm(const std::wstring& path);

}  // namespace quillon::platform::win

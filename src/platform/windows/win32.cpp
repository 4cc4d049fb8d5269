/*
 * Converts text between UTF-8 and UTF-16, rewrites paths into the forms that file calls and
 * comparisons need, and turns error codes into readable text. Path work builds up in layers:
 * extendedPath resolves through fullPath, and storedForm looks up each component through
 * extendedPath. The functions share no state, so they can be called in any order.
 */
#include "platform/windows/win32.hpp"

#include <cstdio>

namespace quillon::platform::win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures. With an explicit length no terminator is counted, so the two
  // bytes of "ü" give a size of 1.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), result.data(), size);
  return result;
}

std::wstring fullPath(const std::wstring& path) {
  std::wstring resolved(path.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(resolved.size()), resolved.data(), nullptr);
    if (length == 0) return {};
    if (length < resolved.size()) {
      resolved.resize(length);
      return resolved;
    }
    // A result that does not fit is reported as the needed size including the terminator: 300
    // makes the buffer 301, and the next pass returns 299.
    resolved.resize(length + 1);
  }
}

std::wstring extendedPath(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  if (given.empty() || given.starts_with(L"\\\\?\\") || given.starts_with(L"\\\\.\\")) return given;
  // The extended form is taken literally: no "/" for "\", no "." or ".." resolved, so that is done first.
  std::wstring text = fullPath(given);
  if (text.empty()) return given;
  // Resolving can itself yield a prefixed path, such as "\\.\NUL" for "NUL"; a second prefix would
  // break it.
  if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
  // "\\server\share" loses its two leading backslashes and becomes "\\?\UNC\server\share".
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

std::wstring storedForm(const std::wstring& path) {
  std::wstring plain = path;
  if (plain.starts_with(L"\\\\?\\UNC\\")) {
    plain = L"\\\\" + plain.substr(8);
  } else if (plain.starts_with(L"\\\\?\\")) {
    plain = plain.substr(4);
  }
  std::wstring stored;
  std::size_t next = 0;
  if (plain.size() >= 3 && plain[1] == L':' && isSeparator(plain[2])) {
    const wchar_t drive = plain[0];
    stored = {drive >= L'a' && drive <= L'z' ? static_cast<wchar_t>(drive - L'a' + L'A') : drive, L':', L'\\'};
    next = 3;
  } else if (plain.size() >= 2 && isSeparator(plain[0]) && isSeparator(plain[1])) {
    // Server and share: names the system keeps in no case of its own.
    next = 2;
    // Moves past server and share: for "\\server\share\dir", next ends at the "d" of "dir".
    for (int part = 0; part < 2 && next < plain.size(); ++part) {
      while (next < plain.size() && !isSeparator(plain[next])) ++next;
      if (next < plain.size()) ++next;
    }
    stored = plain.substr(0, next);
    for (auto& c : stored) c = c == L'/' ? L'\\' : c;
    if (!stored.ends_with(L'\\')) stored += L'\\';
  } else {
    // Relative and other forms go back untouched, including any prefix removed above.
    return path;
  }
  while (next < plain.size()) {
    std::size_t end = next;
    while (end < plain.size() && !isSeparator(plain[end])) ++end;
    std::wstring component = plain.substr(next, end - next);
    next = end + 1;
    if (component.empty()) continue;
    // FindFirstFileW reports the entry itself, a link as a link, under the name it is stored with; a
    // wildcard would match some other entry, and "." and ".." have no stored name.
    if (component != L"." && component != L".." && component.find_first_of(L"*?") == std::wstring::npos) {
      WIN32_FIND_DATAW found{};
      // The lookup uses the components already corrected, so stored must end in a backslash here.
      // For "C:\PROGRA~1\x" the first search is "C:\PROGRA~1", whose long name then leads to "x".
      HANDLE search = ::FindFirstFileW(extendedPath(stored + component).c_str(), &found);
      if (search != INVALID_HANDLE_VALUE) {
        ::FindClose(search);
        component = found.cFileName;
      }
    }
    stored += component;
    stored += L'\\';
  }
  // "C:\" has three characters and keeps its backslash, because "C:" alone means the current
  // folder on that drive.
  if (stored.size() > 3 && stored.back() == L'\\') stored.pop_back();
  return stored;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), result.data(), size, nullptr,
                        nullptr);
  return result;
}

std::string systemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Copied before the release below, since the system allocated this buffer.
  std::wstring text = length > 0 ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  if (text.empty()) {
    // The longest text, "Win32 error 4294967295", takes 23 bytes with its terminator.
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "Win32 error %lu", static_cast<unsigned long>(code));
    return fallback;
  }
  return narrow(text);
}

}  // namespace quillon::platform::win

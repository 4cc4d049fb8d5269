#include "platform/platform.hpp"

#include "platform/windows/win32.hpp"

namespace quillon::platform {

namespace {

using win::isSeparator;

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

std::unexpected<Error> refused(std::string_view configured, std::string_view why) {
  return std::unexpected(makeError("folder \"" + std::string(configured) + "\" " + std::string(why)));
}

// Where the path's root ends: after "X:" or after "\\server\share"; 0 when it has neither.
std::size_t rootLength(const std::wstring& path) {
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == L':') return 2;
  if (path.size() < 2 || !isSeparator(path[0]) || !isSeparator(path[1])) return 0;
  std::size_t end = 2;
  for (int part = 0; part < 2; ++part) {
    while (end < path.size() && !isSeparator(path[end])) ++end;
    if (part == 0 && end < path.size()) ++end;
  }
  return end;
}

// The extended-length forms stand for the plain ones; the file functions get them back in that form.
std::expected<std::wstring, Error> plainForm(std::string_view configured, std::wstring text) {
  if (!text.starts_with(L"\\\\?\\")) return text;
  const std::wstring rest = text.substr(4);
  if (rest.size() >= 4 && ::CompareStringOrdinal(rest.c_str(), 4, L"UNC\\", 4, TRUE) == CSTR_EQUAL) {
    return L"\\\\" + rest.substr(4);
  }
  if (rest.size() >= 3 && isDriveLetter(rest[0]) && rest[1] == L':' && rest[2] == L'\\') return rest;
  return refused(configured, "names a device or volume, not a folder on a drive or a share");
}

// A network folder as it stands: it must name a server and a share.
std::expected<std::wstring, Error> networkFolder(std::string_view configured, const std::wstring& text) {
  if (text.size() >= 3 && (text[2] == L'.' || text[2] == L'?') && (text.size() == 3 || isSeparator(text[3]))) {
    return refused(configured, "names a device, not a folder on a drive or a share");
  }
  const std::size_t server = text.find_first_of(L"\\/", 2);
  if (server == 2 || server == std::wstring::npos || server + 1 >= text.size() || isSeparator(text[server + 1])) {
    return refused(configured, "names no share: a network folder is \\\\server\\share\\folder");
  }
  return text;
}

// The folder with its drive or share: a network folder or one on a drive as it stands, a rooted or relative
// one on or in the executable's folder `base`.
std::expected<std::wstring, Error> absoluteForm(std::string_view configured, const std::wstring& text,
                                                std::string_view base) {
  if (text.size() >= 2 && isSeparator(text[0]) && isSeparator(text[1])) return networkFolder(configured, text);
  if (text.size() >= 2 && isDriveLetter(text[0]) && text[1] == L':') {
    // "C:Daten" is relative to the current folder of drive C:, which the service does not choose.
    if (text.size() == 2 || !isSeparator(text[2])) {
      return refused(configured, "has no \\ after its drive letter, so it depends on that drive's current folder");
    }
    return text;
  }
  const std::wstring home = win::widen(base);
  // A rooted "\Daten" is on the drive or share of the executable's folder, as a relative folder is in it.
  if (isSeparator(text[0])) {
    const std::size_t root = rootLength(home);
    if (root == 0) return refused(configured, "is rooted, but the service's own folder has no drive");
    return home.substr(0, root) + text;
  }
  if (home.empty()) return refused(configured, "is relative, but the service's own folder is unknown");
  return home + L"\\" + text;
}

}  // namespace

std::expected<std::filesystem::path, Error> resolveFolder(std::string_view configured, std::string_view base) {
  if (configured.empty()) return refused(configured, "is empty");
  auto text = plainForm(configured, win::widen(configured));
  if (!text) return std::unexpected(text.error());
  auto full = absoluteForm(configured, *text, base);
  if (!full) return std::unexpected(full.error());
  // The system's own resolution: "/" becomes "\", "." and ".." and doubled separators go, a ".." never
  // climbs above the drive or the share.
  std::wstring resolved = win::fullPath(*full);
  if (resolved.empty()) return refused(configured, "cannot be resolved: " + win::systemErrorText(::GetLastError()));
  if (resolved.starts_with(L"\\\\.\\") || resolved.starts_with(L"\\\\?\\")) {
    return refused(configured, "names a device, not a folder on a drive or a share");
  }
  while (resolved.size() > 3 && resolved.back() == L'\\') resolved.pop_back();
  if (resolved[0] >= L'a' && resolved[0] <= L'z') resolved[0] = static_cast<wchar_t>(resolved[0] - L'a' + L'A');
  return std::filesystem::path(resolved);
}

std::filesystem::path fileInFolder(const std::filesystem::path& folder, std::string_view name) {
  std::wstring path = folder.native();
  if (!path.empty() && !isSeparator(path.back())) path += L'\\';
  return std::filesystem::path(path + win::widen(name));
}

namespace {

// "Q:" of "Q:\Ablage" or "\\?\Q:\Ablage"; empty for a path without a drive letter.
std::wstring driveLetter(const std::filesystem::path& folder) {
  std::wstring path = folder.native();
  if (path.starts_with(L"\\\\?\\")) path.erase(0, 4);
  const bool lettered = path.size() >= 2 && path[1] == L':' &&
                        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
  return lettered ? path.substr(0, 2) : std::wstring();
}

}  // namespace

std::string driveName(const std::filesystem::path& folder) { return win::narrow(driveLetter(folder)); }

DriveKind driveOf(const std::filesystem::path& folder) {
  const std::wstring drive = driveLetter(folder);
  if (drive.empty()) return DriveKind::Local;
  const std::wstring root = drive + L"\\";
  switch (::GetDriveTypeW(root.c_str())) {
    case DRIVE_NO_ROOT_DIR: return DriveKind::Missing;
    case DRIVE_REMOTE: return DriveKind::Network;
    default: return DriveKind::Local;
  }
}

FolderState folderFailure(int systemCode) {
  switch (static_cast<DWORD>(systemCode)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return FolderState::Missing;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_LOGON_FAILURE:
    case ERROR_ACCOUNT_RESTRICTION: return FolderState::NoAccess;
    // A server that is not there yet (ERROR_BAD_NETPATH, at boot before the network), a share it does not
    // offer now (ERROR_BAD_NET_NAME), a drive not ready, a network that timed out: the folder may well exist.
    default: return FolderState::Unreachable;
  }
}

namespace {

FolderLook failedLook(DWORD code) {
  const FolderState state = folderFailure(static_cast<int>(code));
  if (state == FolderState::Missing) return {state, {}};
  std::string reason = win::systemErrorText(code);
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  return {state, std::move(reason)};
}

}  // namespace

// Through the wide calls in the \\?\ form: std::filesystem of MinGW misreads \\?\UNC\ paths, and the
// plain form fails beyond MAX_PATH as if the folder were not there.
FolderLook lookAtFolder(const std::filesystem::path& folder) {
  const std::wstring path = win::extendedPath(folder);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failedLook(::GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {FolderState::NotAFolder, {}};
  // The attributes are the parent folder's to give; listing this one needs a right of its own.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failedLook(::GetLastError());
  ::CloseHandle(handle);
  return {FolderState::Folder, {}};
}

}  // namespace quillon::platform

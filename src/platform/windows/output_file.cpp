#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <algorithm>
#include <utility>

#include "platform/windows/win32.hpp"

namespace quillon::platform {

namespace {

constexpr std::intptr_t kClosed = -1;  // INVALID_HANDLE_VALUE as an integer

HANDLE nativeHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::unexpected<Error> failure(std::string_view what, DWORD code) {
  return std::unexpected(systemError(what, code));
}

// Sharing read, write and delete lets an administrator open the log, and a file being written be renamed,
// while we hold it.
std::expected<std::intptr_t, Error> openWith(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  HANDLE handle = ::CreateFileW(win::extendedPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD code = ::GetLastError();
  if (handle == INVALID_HANDLE_VALUE) return failure("open " + pathToUtf8(path), code);
  return reinterpret_cast<std::intptr_t>(handle);
}

}  // namespace

std::expected<OutputFile, Error> OutputFile::append(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every WriteFile land at the current end of the file.
  auto handle = openWith(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (!handle) return std::unexpected(handle.error());
  return OutputFile(*handle, path);
}

std::expected<OutputFile, Error> OutputFile::createNew(const std::filesystem::path& path, unsigned) {
  // With the rights to rename it over its destination and to read its permissions through this handle
  // (replace_file.cpp), which a share or folder that lets the service change files grants; changing the
  // permissions themselves is asked for apart, where it is needed.
  auto handle = openWith(path, GENERIC_WRITE | DELETE | READ_CONTROL, CREATE_NEW);
  if (!handle) return std::unexpected(handle.error());
  return OutputFile(*handle, path);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

std::expected<void, Error> OutputFile::write(std::string_view bytes) {
  if (handle_ == kClosed) return std::unexpected(makeError("write: file is not open"));
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    const BOOL ok = ::WriteFile(nativeHandle(handle_), bytes.data(), chunk, &written, nullptr);
    const DWORD code = ::GetLastError();
    if (!ok) return failure("write", code);
    bytes.remove_prefix(written);
  }
  return {};
}

std::expected<void, Error> OutputFile::flushToDisk() {
  if (handle_ == kClosed) return std::unexpected(makeError("flush: file is not open"));
  if (!::FlushFileBuffers(nativeHandle(handle_))) return failure("flush", ::GetLastError());
  return {};
}

std::expected<void, Error> OutputFile::close() {
  if (handle_ == kClosed) return {};
  if (!::CloseHandle(nativeHandle(std::exchange(handle_, kClosed)))) return failure("close", ::GetLastError());
  return {};
}

void removeFile(const std::filesystem::path& path) { ::DeleteFileW(win::extendedPath(path).c_str()); }

bool namesAnotherFile(const std::filesystem::path& destination) {
  // The names Windows makes up for long ones all have a "~"; others it never gives, and only a backup
  // operator may set one by hand. Without it there is nothing to look up: the look-up opens every folder on
  // the way, a dozen system calls for each upload.
  if (destination.filename().native().find(L'~') == std::wstring::npos) return false;
  // The plain form where it fits: wine expands short names only there.
  const std::wstring plain = win::fullPath(destination.native());
  const std::wstring wanted = !plain.empty() && plain.size() < MAX_PATH ? plain : win::extendedPath(destination);
  std::wstring longName(wanted.size() + MAX_PATH, L'\0');
  const DWORD length = ::GetLongPathNameW(wanted.c_str(), longName.data(), static_cast<DWORD>(longName.size()));
  if (length == 0 || length >= longName.size()) return false;  // no such file, or nothing to compare
  longName.resize(length);
  const auto sent = destination.filename().native();
  const auto found = std::filesystem::path(longName).filename().native();
  // Another case is the same file on Windows; another name is a short 8.3 alias of a different one.
  return ::CompareStringOrdinal(sent.c_str(), static_cast<int>(sent.size()), found.c_str(), static_cast<int>(found.size()),
                                TRUE) != CSTR_EQUAL;
}

std::size_t removeLeftoverTemporaries(const std::filesystem::path& folder,
                                      const std::function<bool(const std::filesystem::path&)>& ownUpload) {
  std::size_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    if (!isTemporarySiblingName(pathToUtf8(entry->path().filename()))) continue;
    if (ownUpload && ownUpload(entry->path())) continue;
    std::error_code kind;
    if (entry->is_symlink(kind) || !entry->is_regular_file(kind)) continue;
    // Opening without sharing fails while anybody has the file open, as a running upload has; a file that
    // opens so was left by a process that ended, and goes when this handle closes.
    HANDLE handle = ::CreateFileW(win::extendedPath(entry->path()).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    if (::CloseHandle(handle)) ++removed;
  }
  return removed;
}

}  // namespace quillon::platform

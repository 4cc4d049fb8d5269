#include "platform/platform.hpp"

#include <utility>

#include "platform/windows/win32.hpp"

namespace quillon::platform {

namespace {

constexpr std::intptr_t kClosed = -1;  // INVALID_HANDLE_VALUE as an integer

HANDLE nativeHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::unexpected<Error> failure(std::string_view what, DWORD code) {
  return std::unexpected(makeError(std::string(what) + ": " + win::systemErrorText(code)));
}

// Sharing read, write and delete lets an administrator open the log, and a file being written be renamed,
// while we hold it.
std::expected<std::intptr_t, Error> openWith(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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
  return OutputFile(*handle);
}

std::expected<OutputFile, Error> OutputFile::createNew(const std::filesystem::path& path, unsigned) {
  auto handle = openWith(path, GENERIC_WRITE, CREATE_NEW);
  if (!handle) return std::unexpected(handle.error());
  return OutputFile(*handle);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kClosed);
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

std::expected<void, Error> replaceFile(const std::filesystem::path& written, const std::filesystem::path& target) {
  // Write-through: the rename is on the disk when the call returns, like the data flushed before it.
  if (!::MoveFileExW(written.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failure("rename " + pathToUtf8(written) + " " + pathToUtf8(target), ::GetLastError());
  }
  return {};
}

}  // namespace quillon::platform

#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::platform {

namespace {

std::unexpected<Error> failure(std::string_view what, int code) {
  return std::unexpected(systemError(what, code));
}

std::expected<int, Error> openWith(const std::filesystem::path& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  const int code = errno;
  if (fd < 0) return failure("open " + path.string(), code);
  return fd;
}

}  // namespace

std::expected<OutputFile, Error> OutputFile::append(const std::filesystem::path& path) {
  auto fd = openWith(path, O_CREAT | O_APPEND, 0755);
  if (!fd) return std::unexpected(fd.error());
  return OutputFile(*fd, path);
}

std::expected<OutputFile, Error> OutputFile::createNew(const std::filesystem::path& path, unsigned mode) {
  auto fd = openWith(path, O_CREAT | O_EXCL, mode);
  if (!fd) return std::unexpected(fd.error());
  // The lock says "in use" to removeLeftoverTemporaries in any process; it ends with the descriptor, so a
  // killed process leaves no lock behind. The file is new, so nobody else can hold one.
  ::flock(*fd, LOCK_EX | LOCK_NB);
  return OutputFile(*fd, path);
}

void removeFile(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// POSIX names have no aliases.
bool namesAnotherFile(const std::filesystem::path&) { return false; }

std::size_t removeLeftoverTemporaries(const std::filesystem::path& folder,
                                      const std::function<bool(const std::filesystem::path&)>& ownUpload) {
  std::size_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    if (!isTemporarySiblingName(entry->path().filename().native())) continue;
    if (ownUpload && ownUpload(entry->path())) continue;
    const int fd = ::open(entry->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    // Whoever still writes the file holds its lock; a file no lock guards was left by a process that ended.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(entry->path().c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      written_(other.written_),
      writebackFrom_(other.writebackFrom_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    written_ = other.written_;
    writebackFrom_ = other.writebackFrom_;
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

std::expected<void, Error> OutputFile::write(std::string_view bytes) {
  if (handle_ < 0) return std::unexpected(makeError("write: file is not open"));
  while (!bytes.empty()) {
    const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    const int code = errno;
    if (written < 0) {
      if (code == EINTR) continue;
      return failure("write", code);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    written_ += static_cast<std::uint64_t>(written);
  }
  // A large file goes to the disk while the rest is still arriving, instead of all at once in the final
  // fsync; only a hint, so a failure here means nothing.
  constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;
  if (written_ - writebackFrom_ >= kWritebackStep) {
    (void)::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(writebackFrom_),
                            static_cast<off_t>(written_ - writebackFrom_), SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = written_;
  }
  return {};
}

std::expected<void, Error> OutputFile::flushToDisk() {
  if (handle_ < 0) return std::unexpected(makeError("fsync: file is not open"));
  if (::fsync(static_cast<int>(handle_)) != 0) return failure("fsync", errno);
  return {};
}

std::expected<void, Error> OutputFile::close() {
  if (handle_ < 0) return {};
  const int result = ::close(static_cast<int>(std::exchange(handle_, -1)));
  const int code = errno;
  if (result != 0) return failure("close", code);
  return {};
}

}  // namespace quillon::platform

#include "platform/platform.hpp"

#include <algorithm>

#include <sys/stat.h>

namespace quillon::platform {

namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<FileStamp> fileStamp(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(status.st_size);
  stamp.written = nanoseconds(status.st_mtim);
  stamp.changed = nanoseconds(status.st_ctim);
  stamp.device = static_cast<std::uint64_t>(status.st_dev);
  stamp.identity = static_cast<std::uint64_t>(status.st_ino);
  const auto since = std::chrono::nanoseconds(std::max(stamp.written, stamp.changed));
  stamp.latest = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
  return stamp;
}

}  // namespace quillon::platform

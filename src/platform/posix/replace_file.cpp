#include "platform/platform.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace quillon::platform {

std::expected<void, Error> replaceFile(const std::filesystem::path& written, const std::filesystem::path& target) {
  // The file being replaced stays referenced until the rename is done, so that dropping it, and with it
  // freeing its blocks, happens at our close and not inside the rename, which holds the directory's lock
  // that every other upload into the folder waits for.
  const int previous = ::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  const int renamed = ::rename(written.c_str(), target.c_str());
  const int cause = errno;
  if (previous >= 0) ::close(previous);
  if (renamed != 0) {
    return std::unexpected(makeError("rename " + written.string() + " " + target.string() + ": " +
                                     std::generic_category().message(cause)));
  }
  return {};
}

}  // namespace quillon::platform

#include "platform/platform.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::platform {

std::expected<std::filesystem::path, Error> resolveFolder(std::string_view configured, std::string_view base) {
  if (configured.empty()) return std::unexpected(makeError("folder \"\" is empty"));
  std::filesystem::path folder(configured);
  if (folder.is_relative()) {
    if (base.empty()) {
      return std::unexpected(makeError("folder \"" + std::string(configured) +
                                       "\" is relative, but the service's own folder is unknown"));
    }
    folder = std::filesystem::path(base) / folder;
  }
  folder = folder.lexically_normal();
  // "/srv/ablage/" and "/srv/ablage" are one folder.
  if (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  return folder;
}

std::filesystem::path fileInFolder(const std::filesystem::path& folder, std::string_view name) {
  return folder / std::filesystem::path(name);
}

DriveKind driveOf(const std::filesystem::path&) { return DriveKind::Local; }

std::string driveName(const std::filesystem::path&) { return {}; }

FolderState folderFailure(int systemCode) {
  switch (systemCode) {
    case ENOENT:
    case ENOTDIR: return FolderState::Missing;
    case EACCES:
    case EPERM: return FolderState::NoAccess;
    // A mount whose server does not answer (EHOSTDOWN, ETIMEDOUT, ESTALE), a disk error, a loop of links.
    default: return FolderState::Unreachable;
  }
}

namespace {

FolderLook failedLook(int code) {
  const FolderState state = folderFailure(code);
  if (state == FolderState::Missing) return {state, {}};
  return {state, std::generic_category().message(code)};
}

}  // namespace

FolderLook lookAtFolder(const std::filesystem::path& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return failedLook(errno);
  if (!S_ISDIR(status.st_mode)) return {FolderState::NotAFolder, {}};
  // Looking at it needs only the folder above; listing it needs its own right.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failedLook(errno);
  ::close(fd);
  return {FolderState::Folder, {}};
}

}  // namespace quillon::platform

#include "platform/platform.hpp"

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

FolderState folderState(const std::filesystem::path& folder) {
  std::error_code error;
  const auto status = std::filesystem::status(folder, error);
  if (error || !std::filesystem::exists(status)) return FolderState::Missing;
  return std::filesystem::is_directory(status) ? FolderState::Folder : FolderState::NotAFolder;
}

}  // namespace quillon::platform

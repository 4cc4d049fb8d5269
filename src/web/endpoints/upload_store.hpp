// Storing the file of one upload form in a tenant folder: written beside its destination under a temporary
// name, flushed, and renamed over the destination only when it is all there; the temporary files of uploads
// that never finished are swept away.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/configuration.hpp"
#include "web/front/exchange.hpp"

namespace quillon::web {

// A relative folder is taken from the executable's folder, like config.json: the working directory is
// wherever the service was started from, under the control manager C:\Windows\System32.
[[nodiscard]] std::expected<std::filesystem::path, Error> storageFolder(const std::string& configured);

// What came of one form.
struct StoredUpload {
  // The file is in its place; an error for every other end: of kind RefusedName for a name that may not be
  // stored, FileSystem where the file system refused the file, the body's own kind where reading it failed.
  std::expected<void, Error> stored;
  std::string sentName;  // the file name as the form sent it
};

// Reads the request's multipart/form-data body and stores its first part named "file" that carries a file
// name in `folder`, under the name's final element. The destination stays as it was unless the new file
// arrived whole.
[[nodiscard]] StoredUpload storeUpload(Exchange& exchange, std::string_view boundary, std::filesystem::path folder);

// Removes the temporary files that uploads of ended processes left in the tenant folders (a kill, a crash,
// a power cut); files that running uploads write stay. A folder that cannot be read now (a share not yet
// reachable at boot) is cleared before the first upload into it instead, as is one configured later.
void removeLeftoverUploads(const std::vector<StorageConfig>& storages);
// Removes the temporary files of the uploads still in flight, as the service stops: they would never be
// completed, and nothing else would ever remove them.
void discardUploadsInFlight();

}  // namespace quillon::web

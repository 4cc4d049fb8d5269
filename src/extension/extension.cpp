#include "extension/extension.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/json_writer.hpp"
#include "base/value.hpp"
#include "base/version.hpp"
#include "config/configuration.hpp"
#include "extension/zip_writer.hpp"
#include "platform/platform.hpp"

namespace quillon {

std::string manifestJson(const KvExtension& extension) {
  const Value manifest{Object{
      {"Name", makeText(extension.Name)},
      {"Vendor", makeText(extension.Vendor)},
      {"Version", makeText(extension.Version)},
      {"Webservice", makeText(extension.Webservice)},
  }};
  return encodeJson(manifest, " ");
}

std::expected<void, Error> buildExtensionZip(const std::string& folder, std::int64_t configuredPort) {
  const KvExtension extension{
      .Name = "QuillonAddIn",
      .Vendor = "DRAV",
      .Version = versionString(),
      .Webservice = fmt::format("http://127.0.0.1:{}", effectivePort(configuredPort)),
  };
  auto archive =
      zipSingleEntry("extension.json", manifestJson(extension), platform::localTime(std::chrono::system_clock::now()));
  if (!archive) return std::unexpected(wrap("cannot build extension.zip", archive.error()));
  // Into place with one rename: the Kavrano application may read the package while we write it.
  return platform::writeFileReplacing(platform::pathFromUtf8(folder + "/extension.zip"), *archive, 0755);
}

}  // namespace quillon

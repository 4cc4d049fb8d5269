// extension.zip beside the executable: one manifest, extension.json, that describes the add-in to the Kavrano
// application and names the loopback address where this service answers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.hpp"

namespace quillon {

struct KvExtension {
  std::string Name;
  std::string Vendor;
  std::string Version;
  std::string Webservice;
};

// The manifest bytes: one blank per indentation level, members in declaration order, no final line break.
[[nodiscard]] std::string manifestJson(const KvExtension& extension);

// Writes <folder>/extension.zip, replacing the previous one in one rename. Sets the version string to
// "1.0.0" first if it is empty.
[[nodiscard]] std::expected<void, Error> buildExtensionZip(const std::string& folder, std::int64_t configuredPort);

}  // namespace quillon

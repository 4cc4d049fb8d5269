/*
 * Derives the service's names from the installation folder through an MD5 key, so the same folder
 * text gives the same service each time.
 */
#include "service/identity.hpp"

#include <fmt/format.h>

namespace quillon {

std::expected<std::string, Error> createMD5(std::string_view text) {
  auto digest = platform::md5(text);
  if (!digest) return std::unexpected(digest.error());
  std::string hex;
  hex.reserve(digest->size() * 2);
  // Two digits per byte keep leading zeros: 10 becomes "0a", and 16 bytes always give 32
  // characters.
  for (const auto byte : *digest) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
  return hex;
}

std::expected<platform::ServiceIdentity, Error> serviceIdentity(std::string_view folder) {
  auto key = createMD5(folder);
  if (!key) return std::unexpected(wrap("cannot derive the service name", key.error()));
  return platform::ServiceIdentity{
      .name = fmt::format("{} ({})", kServiceNameBase, *key),
      .displayName = fmt::format("{} ({})", kDisplayNameBase, *key),
      .description = std::string(kServiceDescription),
  };
}

}  // namespace quillon

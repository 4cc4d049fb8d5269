// The settings record and its decoding from a value tree: keys in any case, unknown keys ignored, values
// converted the way an administrator would expect ("8080" is a port, 8080.0 too).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace quillon {

struct StorageConfig {
  std::string Mandant;  // the tenant's database name exactly as Kavrano reports it
  std::string Path;     // folder that receives the tenant's uploads
  bool operator==(const StorageConfig&) const = default;
};

struct Configuration {
  std::vector<StorageConfig> StorageCfg;  // key "Storages"
  std::int64_t PortExtension = 0;         // below 1 means not set
  std::vector<std::string> KavranoUrls;   // base URLs of the Kavrano REST APIs this installation trusts
  bool operator==(const Configuration&) const = default;
};

// Every value that did not fit, one message per field. Its public form, the one callers show, is an object
// whose member "Errors" lists the messages.
struct DecodeError {
  std::vector<std::string> Errors;
  // "2 error(s) decoding:\n\n* first\n* second"
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] std::expected<Configuration, DecodeError> decodeConfiguration(const Value& settings);

// The port the service listens on for a configured value: 12333 when it is below 1.
[[nodiscard]] std::int64_t effectivePort(std::int64_t configuredPort);

}  // namespace quillon

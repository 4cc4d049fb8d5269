#include "config/readers.hpp"

#include <string>

namespace quillon::config {

// Builds without yaml-cpp (the Windows cross build) still find config.yaml in its place in the search order;
// they say plainly why they cannot use it instead of skipping to a file the administrator did not mean.
std::expected<Value, Error> readYaml(std::string_view, std::string_view file) {
  return std::unexpected(makeError(std::string(file) +
                                   ": this build has no YAML support; use config.json or another format"));
}

bool yamlSupported() { return false; }

}  // namespace quillon::config

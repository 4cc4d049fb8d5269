#include "base/version.hpp"

namespace quillon {

namespace {

std::string& storedVersion() {
  static std::string version = QUILLON_VERSION;
  return version;
}

}  // namespace

const std::string& versionString() { return storedVersion(); }

void setVersionString(std::string version) { storedVersion() = std::move(version); }

}  // namespace quillon

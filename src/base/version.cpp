#include "base/version.hpp"

namespace quillon {

namespace {

std::string& storedVersion() {
  static std::string version = QUILLON_VERSION;
  return version;
}

}  // namespace

std::string_view builtVersion() { return QUILLON_VERSION; }

void settleVersion(std::string_view built) { storedVersion() = built.empty() ? std::string("1.0.0") : std::string(built); }

const std::string& versionString() { return storedVersion(); }

}  // namespace quillon

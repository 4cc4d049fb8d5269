/*
 * Makes the build's QUILLON_VERSION available at run time through one function.
 */
#include "service/version.hpp"

namespace quillon {

std::string_view buildVersion() { return QUILLON_VERSION; }

}  // namespace quillon

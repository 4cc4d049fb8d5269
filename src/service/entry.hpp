// The entry routine: derive the identity, then perform the action named on the command line or run the
// service. Always ends with status 0; only a failing web service ends the process with 1.
#pragma once

#include <span>

#include "web/front/server.hpp"

namespace quillon {

// `server` is the HTTP server with its routes, created before the entry routine runs.
[[nodiscard]] int runEntry(std::span<char* const> arguments, web::Server& server);

}  // namespace quillon

// The start-up of the web service: configuration, extension package, banner, then HTTP until the process
// ends. Its failures end the whole process with status 1, which is how the service reports them.
#pragma once

#include <string>

#include "web/front/server.hpp"

namespace quillon {

[[noreturn]] void runEcho(const std::string& folder, web::Server& server);

}  // namespace quillon

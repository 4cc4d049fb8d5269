// The route table of the service: GET /check and POST /upload.
#pragma once

#include "web/front/server.hpp"

namespace quillon::web {

void registerRoutes(Server& server);

}  // namespace quillon::web

// The route table of the service: GET /check and POST /upload.
#pragma once

#include "web/endpoints/handlers.hpp"
#include "web/front/server.hpp"

namespace quillon::web {

// The endpoints, each request reading its settings from `settings`.
void registerRoutes(Server& server, const SettingsSource& settings);

}  // namespace quillon::web

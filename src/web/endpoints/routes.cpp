#include "web/endpoints/routes.hpp"

namespace quillon::web {

void registerRoutes(Server& server, const SettingsSource& settings) {
  server.addRoute(
      "GET", "/check", [settings](Exchange& exchange) { return handleCheck(exchange, settings); },
      [settings](LoopExchange& exchange) { return handleCheckOnLoop(exchange, settings); });
  server.addRoute("POST", "/upload", [settings](Exchange& exchange) { return handleUpload(exchange, settings); });
}

}  // namespace quillon::web

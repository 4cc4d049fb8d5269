/*
 * Gives the server its two handlers; another method on either path gets 405.
 */
#include "web/endpoints/routes.hpp"

#include "web/endpoints/handlers.hpp"

namespace quillon::web {

void registerRoutes(Server& server) {
  server.addRoute("GET", "/check", handleCheck);
  server.addRoute("POST", "/upload", handleUpload);
}

}  // namespace quillon::web

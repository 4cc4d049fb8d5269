#include "web/routes.hpp"

namespace quillon::web {

namespace {

// TODO(#5): the session query and the two endpoints; until then both answer through the default 500.
std::expected<void, Error> notYetAvailable(Exchange&) { return std::unexpected(makeError("not implemented")); }

}  // namespace

void registerRoutes(Server& server) {
  server.addRoute("GET", "/check", notYetAvailable);
  server.addRoute("POST", "/upload", notYetAvailable);
}

}  // namespace quillon::web

#include <span>

#include "log/log.hpp"
#include "service/entry.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

int main(int argc, char** argv) {
  // The log comes first: everything after it may write entries.
  quillon::log::setup();
  quillon::web::Server server;
  quillon::web::registerRoutes(server);
  return quillon::runEntry(std::span<char* const>(argv, static_cast<std::size_t>(argc)), server);
}

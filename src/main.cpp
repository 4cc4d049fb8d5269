#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/version.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "service/entry.hpp"
#include "web/endpoints/routes.hpp"
#include "web/front/server.hpp"

int main(int argc, char** argv) {
  quillon::platform::prepareProcess();
  quillon::settleVersion();
  // The log comes first: everything after it may write entries.
  quillon::log::setup();
  // Never destroyed: connection threads and the listener keep using it until the process is gone.
  auto* server = new quillon::web::Server();
  quillon::web::registerRoutes(*server, quillon::GetConfig);
  const int status = quillon::runEntry(std::span<char* const>(argv, static_cast<std::size_t>(argc)), *server);
  // Ending without static destructors: the web service's threads are still running and must not see the
  // objects they use torn down beneath them. What the log holds back goes out first.
  quillon::log::flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

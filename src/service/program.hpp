// The start/stop object the service host calls. It changes no state: Start only launches the start sequence
// and Stop only waits, so the host may call them from any of its threads.
#pragma once

#include <chrono>
#include <expected>

#include "base/error.hpp"
#include "web/front/server.hpp"

namespace quillon {

class program {
 public:
  // The server with its routes, created at process start; the web service listens with it.
  explicit program(web::Server& server) : server_(&server) {}

  // How long Stop takes: requests in progress get this long before the process ends.
  static constexpr std::chrono::seconds kStopWait{7};

  // Launches run() in the background and returns at once; never fails.
  [[nodiscard]] std::expected<void, Error> Start();
  // Waits kStopWait, then reports success. The listener is left open; the process end closes it.
  [[nodiscard]] std::expected<void, Error> Stop();

 private:
  // Looks up the executable folder and launches the web service for it in the background.
  void run();

  web::Server* server_;
};

}  // namespace quillon

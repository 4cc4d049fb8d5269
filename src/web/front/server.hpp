// The HTTP server: routes by method and exact path, keep-alive, bodies read only by the handlers that want
// them. Listens on the loopback addresses only. Connections are served on event loops, one per core, where
// the system's build does so (platform::serveOnEventLoops), else each by a thread of its own while a
// request is read and answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "web/front/connection_limits.hpp"
#include "web/front/connection_stream.hpp"
#include "web/front/exchange.hpp"

namespace quillon::web {

class Server {
 public:
  // The limits are the service's unless a test shortens them.
  explicit Server(const Limits& limits = Limits{});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Routes are added before listening starts and only read afterwards. `onLoop`, where given, answers the
  // same as `handler` without a thread waiting, where connections are served on event loops.
  void addRoute(std::string method, std::string path, Handler handler, LoopHandler onLoop = {});

  // Binds 127.0.0.1 and, where the machine has it, [::1]. Port 0 lets the system choose (tests); the
  // chosen port is returned. Fails with "listen tcp <address>: <cause>".
  [[nodiscard]] std::expected<std::uint16_t, Error> bind(std::uint16_t port);
  // The bound addresses as "127.0.0.1:12333", "[::1]:12333".
  [[nodiscard]] std::vector<std::string> addresses() const;
  // Serves the requests of a connection without a socket (tests, fuzzing) until its client closes its side
  // or an answer ends the connection, as for a socket, but without time limits.
  void serveStream(ConnectionStream& stream) const;
  // Accepts connections until a listener fails and returns that failure; never returns otherwise.
  [[nodiscard]] Error serve();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillon::web

// The requests of one connection, read and answered one after the other: the part of the server that
// speaks HTTP. The listener hands it a connection's bytes; it knows nothing of sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "web/front/connection_limits.hpp"
#include "web/front/connection_stream.hpp"
#include "web/front/exchange.hpp"

namespace quillon::web {

// TCP keep-alive probes on a client's connection, one per this period.
inline constexpr std::chrono::minutes kKeepAlivePeriod{3};
// After an answer that left the body unread we stop reading requests, but drain for a moment before
// closing: closing with unread bytes makes the system reset the connection, and the client would lose the
// answer it has not read yet.
inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  LoopHandler onLoop;  // where the front serves on event loops; empty: `handler`, on a worker thread
};

// How serving a connection stops: its client closed it (or went silent), or we end it and may have left
// unread bytes behind, or every request so far is answered and nothing more has arrived: the connection is
// kept alive and waits for its next request, which a later call serves.
enum class Ending { ByClient, ByUs, Idle };

// Serves requests until the connection ends or waits for the next one. `port` is the one the client
// reached; 0 accepts any.
[[nodiscard]] Ending serveRequests(ConnectionStream& stream, const std::vector<Route>& routes, ConnectionClock& clock,
                                   const Limits& limits, std::uint16_t port);

// What a connection gets that finds no room: 503, whatever it sent.
void refuseBusy(ConnectionStream& stream);

}  // namespace quillon::web

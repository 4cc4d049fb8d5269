// A connection served on an event loop: its requests' headers are read there, and answered there by the
// routes that wait for nothing (LoopHandler); any other route's request is answered on a worker thread,
// which reads its body as a connection's own thread does, and hands the connection back for the next.
// Included only where Asio is.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/loop_client.hpp"
#include "web/front/connection.hpp"
#include "web/front/connection_limits.hpp"
#include "web/front/connection_stream.hpp"

namespace quillon::web {

// A socket's bytes for the request loop, each read and write blocking.
class SocketStream final : public ConnectionStream {
 public:
  explicit SocketStream(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  std::size_t read(std::span<char> out) override;
  [[nodiscard]] bool write(std::span<const char> bytes) override;

 private:
  boost::asio::ip::tcp::socket& socket_;
};

// Serves the admitted connection on the loop its socket belongs to, until it ends; then lets its place go
// and counts it off `served`, the loop's count of its connections.
void serveOnLoop(boost::asio::ip::tcp::socket socket, Connections& connections, Connections::Slot* slot,
                 const std::vector<Route>& routes, platform::LoopClient& client, std::atomic<std::size_t>& served);

}  // namespace quillon::web

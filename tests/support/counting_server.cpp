#include "support/counting_server.hpp"

#include <mutex>
#include <string>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "platform/platform.hpp"
#include "support/accepting_server.hpp"

namespace quillon::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct CountingServer::State {
  Ending ending;
  std::chrono::milliseconds idle;
  std::atomic<int> answers{0};
  mutable std::mutex lineMutex;
  std::string lastLine;
  // Last, so that its threads end before the settings they read go.
  AcceptingServer server{[this](AcceptingServer::Socket& socket) { serve(socket); }};

  State(Ending end, std::chrono::milliseconds idleLimit) : ending(end), idle(idleLimit) {}

  // Waits for the next request; false once the server stops or, when it closes idle connections, the
  // connection has idled long enough. It never blocks in a read: under wine a shutdown does not end a
  // blocked read, and the client keeps the connection open.
  bool awaitRequest(tcp::socket& socket, const asio::streambuf& input) {
    if (input.size() > 0) return true;
    const auto idleEnd = std::chrono::steady_clock::now() + idle;
    for (;;) {
      if (server.stopped()) return false;
      if (platform::waitForInput(socket.native_handle(), std::chrono::milliseconds(20))) return true;
      if (ending == Ending::ClosesWhenIdle && std::chrono::steady_clock::now() >= idleEnd) return false;
    }
  }

  void serve(tcp::socket& socket) {
    asio::streambuf input;
    for (int request = 1;; ++request) {
      if (!awaitRequest(socket, input)) break;
      boost::system::error_code error;
      const std::size_t header = asio::read_until(socket, input, "\r\n\r\n", error);
      if (error) return;
      {
        const std::string text(asio::buffers_begin(input.data()), asio::buffers_begin(input.data()) + header);
        std::lock_guard lock(lineMutex);
        lastLine = text.substr(0, text.find("\r\n"));
      }
      input.consume(header);  // GET requests have no body
      if (ending == Ending::StallsSecondRequest && request == 2) {
        server.waitUntilStopped();
        return;
      }
      const std::string body = R"({"Version":"4.1"})";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
      // Counted first: the client may read the answer before this thread runs on.
      ++answers;
      asio::write(socket, asio::buffer(answer), error);
      if (error) return;
      if (ending == Ending::ClosesAfterAnswer) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

CountingServer::CountingServer(Ending ending, std::chrono::milliseconds idle)
    : state_(std::make_unique<State>(ending, idle)) {}

CountingServer::~CountingServer() = default;

std::uint16_t CountingServer::port() const { return state_->server.port(); }
int CountingServer::connections() const { return state_->server.accepted(); }
int CountingServer::answers() const { return state_->answers.load(); }
std::string CountingServer::lastRequestLine() const {
  std::lock_guard lock(state_->lineMutex);
  return state_->lastLine;
}

}  // namespace quillon::testing

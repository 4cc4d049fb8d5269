#include "support/stalling_server.hpp"

#include <string>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "support/accepting_server.hpp"

namespace quillon::testing {

namespace asio = boost::asio;

struct StallingServer::State {
  Stall how;
  std::chrono::milliseconds pause;
  // Last, so that its threads end before the settings they read go.
  AcceptingServer server{[this](AcceptingServer::Socket& socket) { serve(socket); }};

  State(Stall stall, std::chrono::milliseconds rest) : how(stall), pause(rest) {}

  void serve(AcceptingServer::Socket& socket) {
    boost::system::error_code error;
    if (how == Stall::NeverReads) return;
    asio::streambuf header;
    asio::read_until(socket, header, "\r\n\r\n", error);
    if (error || how == Stall::NeverAnswers) return;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    asio::write(socket, asio::buffer(head), error);
    while (!error && server.rest(pause)) asio::write(socket, asio::buffer(" ", 1), error);
  }
};

StallingServer::StallingServer(Stall how, std::chrono::milliseconds pause)
    : state_(std::make_unique<State>(how, pause)) {}

StallingServer::~StallingServer() = default;

std::uint16_t StallingServer::port() const { return state_->server.port(); }

}  // namespace quillon::testing

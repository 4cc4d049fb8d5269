#include "support/stalling_server.hpp"

#include <cstdio>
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
    const std::string record = R"({"Version":"4.1","Datenbank":{"Name":"Firma"}})";
    if (how == Stall::EndsBeforeItsLength || how == Stall::EndsBeforeTheLastChunk || how == Stall::EndsInsideAChunk) {
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
      if (how == Stall::EndsBeforeItsLength) {
        answer += "Content-Length: " + std::to_string(record.size() + 1000) + "\r\n\r\n" + record;
      } else {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", record.size());
        answer += std::string("Transfer-Encoding: chunked\r\n\r\n") + size + "\r\n";
        answer += how == Stall::EndsInsideAChunk ? record.substr(0, record.size() / 2) : record + "\r\n";
      }
      asio::write(socket, asio::buffer(answer), error);
      socket.shutdown(AcceptingServer::Socket::shutdown_both, error);
      return;
    }
    if (how == Stall::AnswersTwoMebibytes || how == Stall::AnswersAfterAnInterimAnswer) {
      const std::string body = how == Stall::AnswersTwoMebibytes ? std::string(2 * 1024 * 1024, ' ') + record : record;
      const std::string answer = std::string(how == Stall::AnswersAfterAnInterimAnswer ? "HTTP/1.1 100 Continue\r\n\r\n" : "") +
                                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
      asio::write(socket, asio::buffer(answer), error);
      server.rest(pause);
      return;
    }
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

/*
 * Listens on a loopback port the system picks and runs standin::serve for each accepted connection
 * on a detached thread, all of them sharing one behaviour and one set of counters.
 */
#include "support/kavrano_double.hpp"

#include <thread>

#include "kavrano_answers.hpp"

namespace quillon::testing {

struct KavranoDouble::State {
  explicit State(standin::Behaviour wanted) : behaviour(std::move(wanted)) {}

  standin::Behaviour behaviour;
  standin::Counters counters;
  boost::asio::io_context context;
  standin::tcp::acceptor acceptor{context, standin::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};

  void accept() {
    for (;;) {
      standin::tcp::socket socket(context);
      boost::system::error_code error;
      acceptor.accept(socket, error);
      if (error) continue;
      ++counters.connections;
      // The thread owns the socket. An exception that left it would terminate the whole test
      // program, so it ends only this connection.
      std::thread([this, connection = std::move(socket)]() mutable {
        try {
          standin::serve(connection, behaviour, counters);
        } catch (...) {
        }
      }).detach();
    }
  }
};

KavranoDouble::KavranoDouble(standin::Behaviour behaviour) : state_(new State(std::move(behaviour))) {
  // The acceptor already listens here, so url() works before this thread has run.
  std::thread([state = state_] { state->accept(); }).detach();
}

std::string KavranoDouble::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

long KavranoDouble::requests() const { return state_->counters.requests.load(); }

}  // namespace quillon::testing

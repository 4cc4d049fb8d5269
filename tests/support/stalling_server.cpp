#include "support/stalling_server.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace quillon::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct StallingServer::State {
  Stall how;
  std::chrono::milliseconds pause;
  asio::io_context context;
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::mutex mutex;
  std::condition_variable stopping;
  bool stopped = false;
  std::vector<std::shared_ptr<tcp::socket>> held;
  std::vector<std::thread> threads;

  // Sleeps for `span` unless the server stops first; false once it has.
  bool rest(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex);
    return !stopping.wait_for(lock, span, [&] { return stopped; });
  }

  void serve(const std::shared_ptr<tcp::socket>& socket) {
    boost::system::error_code error;
    if (how == Stall::NeverReads) return;
    asio::streambuf header;
    asio::read_until(*socket, header, "\r\n\r\n", error);
    if (error || how == Stall::NeverAnswers) return;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    asio::write(*socket, asio::buffer(head), error);
    while (!error && rest(pause)) asio::write(*socket, asio::buffer(" ", 1), error);
  }

  void accept() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(context);
      boost::system::error_code error;
      acceptor.accept(*socket, error);
      std::lock_guard lock(mutex);
      if (stopped) return;
      if (error) continue;
      held.push_back(socket);
      threads.emplace_back([this, socket] { serve(socket); });
    }
  }
};

StallingServer::StallingServer(Stall how, std::chrono::milliseconds pause) : state_(std::make_unique<State>()) {
  state_->how = how;
  state_->pause = pause;
  state_->threads.emplace_back([state = state_.get()] { state->accept(); });
}

StallingServer::~StallingServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    for (const auto& socket : state_->held) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  state_->stopping.notify_all();
  // A blocking accept does not see the flag; one more connection wakes it.
  {
    boost::system::error_code ignored;
    tcp::socket waker(state_->context);
    waker.connect(state_->acceptor.local_endpoint(), ignored);
    // The accept thread is joined first: until then it may still add threads.
    state_->threads.front().join();
  }
  for (std::size_t i = 1; i < state_->threads.size(); ++i) state_->threads[i].join();
}

std::uint16_t StallingServer::port() const { return state_->acceptor.local_endpoint().port(); }

}  // namespace quillon::testing

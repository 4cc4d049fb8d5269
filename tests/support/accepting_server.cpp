#include "support/accepting_server.hpp"

namespace quillon::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

AcceptingServer::AcceptingServer(std::function<void(Socket&)> serve)
    : serve_(std::move(serve)), acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  threads_.emplace_back([this] { accept(); });
}

AcceptingServer::~AcceptingServer() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& socket : held_) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  stopping_.notify_all();
  {
    // A blocking accept does not see the flag; one more connection wakes it.
    boost::system::error_code ignored;
    tcp::socket waker(context_);
    waker.connect(acceptor_.local_endpoint(), ignored);
    // The accept thread is joined first: until then it may still add threads.
    threads_.front().join();
  }
  for (std::size_t i = 1; i < threads_.size(); ++i) threads_[i].join();
}

std::uint16_t AcceptingServer::port() const { return acceptor_.local_endpoint().port(); }

bool AcceptingServer::rest(std::chrono::milliseconds span) {
  std::unique_lock lock(mutex_);
  return !stopping_.wait_for(lock, span, [&] { return stopped_; });
}

bool AcceptingServer::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void AcceptingServer::waitUntilStopped() {
  std::unique_lock lock(mutex_);
  stopping_.wait(lock, [&] { return stopped_; });
}

void AcceptingServer::accept() {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(context_);
    boost::system::error_code error;
    acceptor_.accept(*socket, error);
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (error) continue;
    ++accepted_;
    held_.push_back(socket);
    threads_.emplace_back([this, socket] { serve_(*socket); });
  }
}

}  // namespace quillon::testing

// What the test servers have in common: a listener on 127.0.0.1 that serves each connection on a thread of
// its own and, when destroyed, ends every connection it holds and joins every thread. Only the servers'
// own .cpp files include it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace quillon::testing {

class AcceptingServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // `serve` runs once per connection, on the connection's thread; it should return soon after the server
  // has stopped (rest() and stopped() tell).
  explicit AcceptingServer(std::function<void(Socket&)> serve);
  AcceptingServer(const AcceptingServer&) = delete;
  AcceptingServer& operator=(const AcceptingServer&) = delete;
  ~AcceptingServer();

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] int accepted() const { return accepted_.load(); }
  // Sleeps for `span` unless the server stops first; false once it has.
  bool rest(std::chrono::milliseconds span);
  [[nodiscard]] bool stopped();
  void waitUntilStopped();

 private:
  void accept();

  std::function<void(Socket&)> serve_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Socket>> held_;
  std::vector<std::thread> threads_;
};

}  // namespace quillon::testing

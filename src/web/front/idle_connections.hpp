// Kept-alive connections between two requests: they hold no thread and no buffer each, one thread waits for
// all of them at once. Most connections of the add-in's HTTP client spend most of their life here, so an
// idle service costs no memory per connection beyond its socket and wakes only when something happens.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "web/front/connection_limits.hpp"

namespace quillon::web {

class IdleConnections {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Takes a connection whose next request is arriving (its first bytes are readable) back to be served.
  using Resume = std::function<void(Socket, Connections::Slot*)>;

  // Connections wait at most `limit` for their next request, then end. The watcher is told of evictions.
  IdleConnections(boost::asio::io_context& context, Connections& connections, std::chrono::milliseconds limit,
                  Resume resume);
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  // Ends the waiting connections.
  ~IdleConnections();

  // From any thread: the connection waits here for its next request. A connection that was closed to make
  // room in the meantime ends at once.
  void add(Socket socket, Connections::Slot* slot);

 private:
  struct Waiting {
    Socket socket;
    Connections::Slot* slot;
    std::chrono::steady_clock::time_point deadline;
  };

  void watch();
  // Wakes the watcher: a datagram to its own wake socket.
  void wake();
  // Lets a connection go that no longer waits here: to be served again, or ended.
  void leave(Waiting& waiting, bool input);

  Connections& connections_;
  const std::chrono::milliseconds limit_;
  const Resume resume_;
  boost::asio::ip::udp::socket wakeSocket_;
  std::mutex wakeMutex_;  // wakes come from several threads
  std::mutex mutex_;
  std::vector<Waiting> arriving_;  // added, not yet watched
  bool stop_ = false;
  std::thread watcher_;
};

}  // namespace quillon::web

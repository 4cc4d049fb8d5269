#include "web/front/idle_connections.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/platform.hpp"

namespace quillon::web {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

}  // namespace

IdleConnections::IdleConnections(asio::io_context& context, Connections& connections, std::chrono::milliseconds limit,
                                 Resume resume)
    : connections_(connections), limit_(limit), resume_(std::move(resume)), wakeSocket_(context) {
  // A datagram to itself on loopback wakes the one wait, on every system the same way.
  wakeSocket_.open(asio::ip::udp::v4());
  wakeSocket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  wakeSocket_.connect(wakeSocket_.local_endpoint());
  wakeSocket_.non_blocking(true);
  connections_.whenRestingEvicted([this] { wake(); });
  watcher_ = std::thread([this] { watch(); });
}

IdleConnections::~IdleConnections() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake();
  watcher_.join();
  connections_.whenRestingEvicted({});
}

void IdleConnections::add(Socket socket, Connections::Slot* slot) {
  {
    std::lock_guard lock(mutex_);
    arriving_.push_back({std::move(socket), slot, Clock::now() + limit_});
  }
  wake();
}

void IdleConnections::wake() {
  std::lock_guard lock(wakeMutex_);
  boost::system::error_code ignored;  // a full queue of wakes wakes the watcher as well as one more
  wakeSocket_.send(asio::buffer("w", 1), 0, ignored);
}

void IdleConnections::leave(Waiting& waiting, bool input) {
  if (input && connections_.wake(*waiting.slot)) {
    resume_(std::move(waiting.socket), waiting.slot);
    return;
  }
  connections_.letGo(*waiting.slot);
  boost::system::error_code ignored;
  waiting.socket.close(ignored);
  connections_.release(waiting.slot);
}

void IdleConnections::watch() {
  std::vector<Waiting> watched;
  std::vector<std::uintptr_t> handles;
  std::vector<std::uint8_t> ready;
  const auto leaveAt = [&](std::size_t at, bool input) {
    leave(watched[at], input);
    std::swap(watched[at], watched.back());
    watched.pop_back();
  };
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
      for (auto& waiting : arriving_) watched.push_back(std::move(waiting));
      arriving_.clear();
    }
    // Connections closed to make room, and those past their limit, go first.
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (std::size_t at = watched.size(); at-- > 0;) {
      if (!connections_.holds(*watched[at].slot) || now >= watched[at].deadline) {
        leaveAt(at, false);
      } else {
        next = std::min(next, watched[at].deadline);
      }
    }
    handles.assign(1, static_cast<std::uintptr_t>(wakeSocket_.native_handle()));
    for (auto& waiting : watched) handles.push_back(static_cast<std::uintptr_t>(waiting.socket.native_handle()));
    const auto timeout = next == Clock::time_point::max()
                             ? std::chrono::milliseconds(-1)
                             : std::chrono::ceil<std::chrono::milliseconds>(next - now);
    if (!platform::waitForAnyInput(handles, timeout, ready)) continue;
    if (ready[0] != 0) {
      char drained[64];
      boost::system::error_code error;
      while (!error) wakeSocket_.receive(asio::buffer(drained), 0, error);
    }
    for (std::size_t at = watched.size(); at-- > 0;) {
      if (ready[at + 1] != 0) leaveAt(at, true);
    }
  }
  std::lock_guard lock(mutex_);
  for (auto& waiting : arriving_) watched.push_back(std::move(waiting));
  arriving_.clear();
  for (auto& waiting : watched) leave(waiting, false);
}

}  // namespace quillon::web

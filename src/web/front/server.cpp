#include "web/front/server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/workers.hpp"
#include "web/front/connection.hpp"
#include "web/front/idle_connections.hpp"
#include "web/front/loop_connection.hpp"

namespace quillon::web {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Connections the system completes for us before we take them. A client waits behind every one of them,
// and one whose connect finds the queue full tries again only a second later. Programs that connect and
// reset as fast as they can keep a deep queue full, and then everyone waits seconds behind them: 4,096
// (Linux's most) under wine, where a connection is taken in about 0.5 ms, or on a busy machine. 256 are
// taken in an eighth of a second even there; Windows itself takes 200 for SOMAXCONN.
constexpr int kListenBacklog = 256;
// How long a connection's thread waits for the next request before the connection waits without it.
constexpr auto kNextRequestGrace = 50ms;
// Connections a loop takes before the next loop is used: measured with 16 kept-alive connections asking
// /check, one a loop woke a loop's thread 1.7 times a request, four a loop 0.01 times, at the same rate;
// eight a loop halved the rate, each loop's thread being busy all the time.
constexpr std::size_t kLoopShare = 4;

// For a connection without a socket: no limits.
class NoClock final : public ConnectionClock {
 public:
  void arm(std::chrono::milliseconds, Waiting) override {}
  void disarm() override {}
  bool expired() const override { return false; }
  bool nextRequestSoon() override { return true; }
};

class SlotClock final : public ConnectionClock {
 public:
  SlotClock(Connections& connections, Connections::Slot& slot, std::uintptr_t socket)
      : connections_(connections), slot_(slot), socket_(socket) {}
  void arm(std::chrono::milliseconds limit, Waiting what) override { connections_.arm(slot_, limit, what); }
  void disarm() override { connections_.disarm(slot_); }
  bool expired() const override { return connections_.expired(slot_); }
  // Answered, the connection waits for its client as a resting one does, and gives way to a newcomer as
  // one does: under wine, where a short wait can take far longer than it asks, the connections just
  // answered could otherwise hold every place. Closed meanwhile to make room, its next read ends it.
  bool nextRequestSoon() override {
    if (!connections_.rest(slot_)) return true;
    const bool soon = platform::waitForInput(socket_, kNextRequestGrace);
    return !connections_.wake(slot_) || soon;
  }

 private:
  Connections& connections_;
  Connections::Slot& slot_;
  std::uintptr_t socket_;
};

void drainBeforeClose(tcp::socket& socket) {
  boost::system::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  const auto handle = static_cast<std::uintptr_t>(socket.native_handle());
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  std::size_t drained = 0;
  char sink[16 * 1024];
  while (drained < kLingerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !platform::waitForInput(handle, left)) break;
    const std::size_t got = socket.read_some(asio::buffer(sink), error);
    if (error) break;  // the client's end of the connection, too
    drained += got;
  }
}

// A connection to be served: a new one, or a kept one whose next request is arriving.
struct Served {
  tcp::socket socket;
  Connections::Slot* slot;
  bool fresh;
};

// Serves the connection's requests; true when it ended, false when it was handed to `idle` to wait for its
// next request.
bool serveConnection(Served served, const std::vector<Route>& routes, Connections& connections,
                     IdleConnections& idle) noexcept {
  tcp::socket& socket = served.socket;
  Connections::Slot& slot = *served.slot;
  boost::system::error_code unknown;
  const std::uint16_t port = socket.local_endpoint(unknown).port();
  try {
    if (served.fresh) {
      platform::enableKeepAlive(static_cast<std::uintptr_t>(socket.native_handle()), kKeepAlivePeriod);
      // Each answer leaves in one write; without this, an answer to a pipelined request would still wait
      // for the client to acknowledge the one before it.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
    }
    SocketStream stream(socket);
    SlotClock clock(connections, slot, static_cast<std::uintptr_t>(socket.native_handle()));
    const Ending ending = serveRequests(stream, routes, clock, connections.limits(), port);
    if (ending == Ending::Idle && connections.rest(slot)) {
      idle.add(std::move(socket), &slot);
      return false;
    }
    if (ending == Ending::ByUs) {
      // Answered and on its way out: while it drains it gives way to any newcomer first, or a flood of
      // refused requests would hold every place for as long as they drain.
      connections.closing(slot);
      drainBeforeClose(socket);
    }
    // Neither a limit nor a newcomer may shut down the handle once it is closed and perhaps given to
    // another connection.
    connections.letGo(slot);
    boost::system::error_code ignored;
    socket.close(ignored);
  } catch (const std::exception& failure) {
    connections.letGo(slot);
    platform::writeStandard(platform::StandardStream::Error, std::string("http: connection failed: ") + failure.what() + "\n");
  } catch (...) {
    connections.letGo(slot);
    platform::writeStandard(platform::StandardStream::Error, "http: connection failed\n");
  }
  return true;
}

// One event loop: its thread, the connections it serves and its client's kept Kavrano connections.
struct EventLoop {
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() { stop(); }
  // Its connections are dropped where they are when the context goes.
  void stop() {
    if (!thread.joinable()) return;
    running.reset();
    context.stop();
    thread.join();
  }
  asio::io_context context{1};
  platform::LoopClient client{context};
  std::atomic<std::size_t> connections{0};  // accepted for this loop and not ended yet
  asio::executor_work_guard<asio::io_context::executor_type> running = asio::make_work_guard(context);
  std::thread thread{[this] { context.run(); }};
};

// Admits the connections and serves them: on the event loops where there are any, else on worker threads
// while a request is read and answered. A request never waits for another: without an idle worker a new
// one is made. Between requests a kept-alive connection waits without a thread, on its loop or in `idle_`.
class ConnectionThreads {
 public:
  ConnectionThreads(asio::io_context& context, const std::vector<Route>& routes, const Limits& limits,
                    const std::vector<std::unique_ptr<EventLoop>>& loops)
      : routes_(routes),
        loops_(loops),
        connections_(limits),
        idle_(context, connections_, limits.idle,
              [this](tcp::socket socket, Connections::Slot* slot) { handOver({std::move(socket), slot, false}); }) {}

  ~ConnectionThreads() {
    {
      std::lock_guard lock(admitMutex_);
      stopAdmitting_ = true;
    }
    toAdmitChanged_.notify_all();
    admitter_.join();
  }

  // From the accept loops: the connection waits for its place on the admitting thread. Naming the owners
  // of connections (on Windows a read of the machine's whole connection table) is that thread's work, once
  // for all the connections that came meanwhile, so that accepting never waits for it. Only when that
  // many connections wait for their place does accepting wait too, and newcomers wait in the listener's
  // queue.
  void serve(tcp::socket socket, EventLoop* loop) {
    std::unique_lock lock(admitMutex_);
    toAdmitChanged_.wait(lock, [this] { return toAdmit_.size() < kMostToAdmit || stopAdmitting_; });
    toAdmit_.push_back({std::move(socket), loop});
    toAdmitChanged_.notify_all();
  }

  // The loop the next connection is accepted for, none without loops: the first that serves fewer than
  // kLoopShare connections, else the one that serves the fewest, the first of them among equals. A loop
  // with several connections answers those whose requests came together in one wake-up, where one
  // connection a loop wakes a thread twice a request; and connections that come one after the other are
  // served by one loop and share its kept connections to Kavrano, as they would share a thread's.
  // A connection is accepted onto its loop, since an I/O completion port holds a socket for good.
  EventLoop* loopForNext() const {
    if (loops_.empty()) return nullptr;
    for (const auto& loop : loops_) {
      if (loop->connections.load(std::memory_order_relaxed) < kLoopShare) return loop.get();
    }
    EventLoop* least = loops_.front().get();
    for (const auto& loop : loops_) {
      if (loop->connections.load(std::memory_order_relaxed) < least->connections.load(std::memory_order_relaxed)) {
        least = loop.get();
      }
    }
    return least;
  }

 private:
  static constexpr std::size_t kMostToAdmit = 256;

  struct Accepted {
    tcp::socket socket;
    EventLoop* loop;  // the one it was accepted for, counted there; none without loops
  };

  static void refuse(tcp::socket& socket) {
    // A fresh socket's send buffer takes these few bytes at once.
    SocketStream stream(socket);
    refuseBusy(stream);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  // A worker thread serves the connection while a request is read and answered (workers.hpp keeps the
  // threads for the next one).
  void handOver(Served served) {
    Connections::Slot* slot = served.slot;
    auto serving = std::make_shared<Served>(std::move(served));
    const bool started = platform::runOnWorker([this, serving] {
      Connections::Slot* held = serving->slot;
      if (serveConnection(std::move(*serving), routes_, connections_, idle_)) connections_.release(held);
    });
    if (!started) {
      // No thread to be had: this connection is dropped, the next may fare better.
      connections_.letGo(*slot);
      connections_.release(slot);
    }
  }

  void admitting() {
    for (;;) {
      std::vector<Accepted> newcomers;
      {
        std::unique_lock lock(admitMutex_);
        toAdmitChanged_.wait(lock, [this] { return !toAdmit_.empty() || stopAdmitting_; });
        if (stopAdmitting_) return;
        newcomers.swap(toAdmit_);
        toAdmitChanged_.notify_all();
      }
      std::vector<std::uintptr_t> handles;
      for (auto& newcomer : newcomers) handles.push_back(static_cast<std::uintptr_t>(newcomer.socket.native_handle()));
      const auto slots = connections_.admit(handles);
      for (std::size_t i = 0; i < newcomers.size(); ++i) {
        EventLoop* loop = newcomers[i].loop;
        // Beyond the bounds a connection is told so at once instead of holding a thread and descriptors.
        if (slots[i] == nullptr) {
          refuse(newcomers[i].socket);
          if (loop != nullptr) loop->connections.fetch_sub(1, std::memory_order_relaxed);
        } else if (loop != nullptr) {
          serveOnLoop(std::move(newcomers[i].socket), connections_, slots[i], routes_, loop->client, loop->connections);
        } else {
          handOver({std::move(newcomers[i].socket), slots[i], true});
        }
      }
    }
  }

  const std::vector<Route>& routes_;
  const std::vector<std::unique_ptr<EventLoop>>& loops_;
  Connections connections_;
  // After the bookkeeping, so that it stops before the bookkeeping it reports to goes.
  IdleConnections idle_;
  std::mutex admitMutex_;
  std::condition_variable toAdmitChanged_;
  std::vector<Accepted> toAdmit_;
  bool stopAdmitting_ = false;
  std::thread admitter_{[this] { admitting(); }};
};

std::string addressText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

// One loop per core. Fewer take more ready connections per wake, but cannot keep up: with four loops on
// fifteen cores, 64 kept-alive connections' checks went at half the rate of one loop per core.
std::size_t loopCount() {
  if (!platform::serveOnEventLoops()) return 0;
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::unique_ptr<EventLoop>> startLoops() {
  std::vector<std::unique_ptr<EventLoop>> loops;
  for (std::size_t i = 0; i < loopCount(); ++i) loops.push_back(std::make_unique<EventLoop>());
  return loops;
}

struct Server::State {
  explicit State(const Limits& limits) : threads(context, routes, limits, loops) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The loops stop before the bookkeeping their connections report to goes.
  ~State() {
    for (auto& loop : loops) loop->stop();
  }
  asio::io_context context;
  std::vector<Route> routes;
  std::vector<std::unique_ptr<EventLoop>> loops = startLoops();
  std::vector<tcp::acceptor> acceptors;
  ConnectionThreads threads;
  // The first listener failure ends serve(); the other accept loops may still be running then.
  std::mutex failureMutex;
  bool failed = false;
  Error failure;
};

Server::Server(const Limits& limits) : state_(std::make_unique<State>(limits)) {}
Server::~Server() = default;

void Server::addRoute(std::string method, std::string path, Handler handler, LoopHandler onLoop) {
  state_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler), std::move(onLoop)});
}

std::expected<std::uint16_t, Error> Server::bind(std::uint16_t port) {
  auto open = [&](const asio::ip::address& address, std::uint16_t wanted) -> std::expected<tcp::acceptor, boost::system::error_code> {
    tcp::acceptor acceptor(state_->context);
    const tcp::endpoint endpoint(address, wanted);
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error && !platform::prepareListeningSocket(static_cast<std::uintptr_t>(acceptor.native_handle()))) {
      error = asio::error::invalid_argument;
    }
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(kListenBacklog, error);
    if (error) return std::unexpected(error);
    return acceptor;
  };

  auto v4 = open(asio::ip::address_v4::loopback(), port);
  if (!v4) {
    return std::unexpected(makeError("listen tcp " + addressText(tcp::endpoint(asio::ip::address_v4::loopback(), port)) +
                                     ": " + v4.error().message()));
  }
  const std::uint16_t bound = v4->local_endpoint().port();
  state_->acceptors.push_back(std::move(*v4));

  // [::1] where the machine has IPv6 on loopback; its absence is no failure, a taken port is.
  auto v6 = open(asio::ip::address_v6::loopback(), bound);
  if (v6) {
    state_->acceptors.push_back(std::move(*v6));
  } else if (v6.error() == asio::error::address_in_use || v6.error() == asio::error::access_denied) {
    state_->acceptors.clear();
    return std::unexpected(makeError("listen tcp " + addressText(tcp::endpoint(asio::ip::address_v6::loopback(), bound)) +
                                     ": " + v6.error().message()));
  }
  return bound;
}

void Server::serveStream(ConnectionStream& stream) const {
  NoClock clock;
  // Without a socket there is nothing to wait on: the next request is simply read.
  while (serveRequests(stream, state_->routes, clock, Limits{}, 0) == Ending::Idle) {
  }
}

std::vector<std::string> Server::addresses() const {
  std::vector<std::string> result;
  for (const auto& acceptor : state_->acceptors) result.push_back(addressText(acceptor.local_endpoint()));
  return result;
}

Error Server::serve() {
  if (state_->acceptors.empty()) return makeError("http: server is not bound");
  State& state = *state_;
  auto acceptLoop = [&state](tcp::acceptor& acceptor) {
    auto backoff = 5ms;
    for (;;) {
      EventLoop* loop = state.threads.loopForNext();
      tcp::socket socket(loop != nullptr ? loop->context : state.context);
      boost::system::error_code error;
      acceptor.accept(socket, error);
      if (!error) {
        backoff = 5ms;
        if (loop != nullptr) loop->connections.fetch_add(1, std::memory_order_relaxed);
        state.threads.serve(std::move(socket), loop);
        continue;
      }
      // Only a failure of the listener itself ends the service; one connection's goes with it, and a
      // shortage of descriptors or memory is waited out.
      const platform::AcceptFailure what =
          error.category() == boost::system::system_category() ? platform::acceptFailure(error.value())
                                                               : platform::AcceptFailure::Listener;
      if (what == platform::AcceptFailure::OneConnection) continue;
      if (what == platform::AcceptFailure::Resources) {
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      std::lock_guard lock(state.failureMutex);
      if (!state.failed) {
        state.failed = true;
        state.failure = makeError("accept tcp " + addressText(acceptor.local_endpoint()) + ": " + error.message());
      }
      return;
    }
  };
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < state_->acceptors.size(); ++i) {
    others.emplace_back(acceptLoop, std::ref(state_->acceptors[i]));
  }
  acceptLoop(state_->acceptors[0]);
  // The other loops block in accept; nothing waits for them once one listener has failed.
  for (auto& thread : others) thread.detach();
  std::lock_guard lock(state.failureMutex);
  return state.failure;
}

}  // namespace quillon::web

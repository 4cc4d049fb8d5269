// What one client may hold of the server, and the bookkeeping that holds it to that. A terminal server's
// every user can reach the loopback port, so no client may keep a connection, a thread, memory or a
// half-written file for ever, and no user's programs may take the connections every other user needs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quillon::web {

struct Limits {
  // A request header must be complete this long after the connection (or the previous answer) ...
  std::chrono::milliseconds header = std::chrono::seconds(30);
  // ... and a kept-alive connection may wait this long for its next request.
  std::chrono::milliseconds idle = std::chrono::minutes(2);
  // A request body that makes no progress for this long ends the request and the connection.
  std::chrono::milliseconds bodyStall = std::chrono::seconds(60);
  // An answer the client does not take within this long ends the connection.
  std::chrono::milliseconds write = std::chrono::seconds(60);
  // Connections served at once, in all and of one local user account. A newcomer beyond either bound
  // takes the place of the longest idle kept-alive connection (of its own user first), or gets 503.
  std::size_t connections = 512;
  std::size_t connectionsPerUser = 64;
};

// Sizes of what a request may send before its body, and so what the server holds for it. A request
// beyond them is answered 431 and its connection ends.
inline constexpr std::size_t kHeaderBytes = 64 * 1024;  // request line and fields
inline constexpr std::size_t kHeaderFields = 100;
inline constexpr std::size_t kTrailerBytes = 8 * 1024;  // the fields after a chunked body
inline constexpr std::size_t kTrailerFields = 32;
// A connection's read buffer. It also holds a chunk's size line with its extensions, and a trailer, until
// they are complete: one longer than this is refused (400, 431), whatever it would have become.
inline constexpr std::size_t kReadBufferBytes = 64 * 1024;

// Time limits of one connection. A blocking read or write has no time-out of its own: while a limit is
// armed, a watchdog shuts the socket down when it passes, which ends the blocked call with an error, and
// the connection ends. The watchdog sleeps until the next limit ends, not in rounds.
// What a connection waits for while a limit is armed: when connections run short, one whose upload body is
// arriving gives way last.
enum class Waiting { Client, Body };

class ConnectionClock {
 public:
  virtual ~ConnectionClock() = default;
  virtual void arm(std::chrono::milliseconds limit, Waiting what) = 0;
  virtual void disarm() = 0;
  // True once a limit has ended the connection.
  [[nodiscard]] virtual bool expired() const = 0;
  // Waits a moment for a kept-alive connection's next request: true when it (or the client's end) arrives
  // within it. Most clients send the next one at once, and handing the connection to the wait between
  // requests and back costs more than answering a small request.
  [[nodiscard]] virtual bool nextRequestSoon() = 0;
};

// The connections being served: how many each local user holds, which of them idle between requests,
// and the armed time limit of each.
class Connections {
 public:
  struct Slot;
  // The local user account behind each of the sockets (native handles), in their order; nothing where the
  // system does not say. platform::loopbackPeerUsers by default.
  using OwnerLookup = std::function<std::vector<std::optional<std::string>>(std::span<const std::uintptr_t>)>;

  explicit Connections(const Limits& limits, OwnerLookup owners = {});
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections();

  [[nodiscard]] const Limits& limits() const { return limits_; }

  // Takes new connections (their sockets' native handles), in their order; for each its place, or none
  // where there is no room. Where a bound is met, a connection is closed to make room: the longest idle
  // kept-alive one of the same user, or for the total bound of anyone; failing that, for a newcomer whose
  // user holds less than a fair share of the total (the total divided among the users that hold
  // connections, the newcomer's included), one of the user that holds the most, and among connections whose
  // owner cannot be found (one user for this), one of theirs: its longest stalled one, an upload whose body
  // is arriving last.
  // Owners are looked up only once as many connections are held as one user may hold: below that no bound
  // can be met, and on Windows a lookup reads the whole machine's connection table. Then every connection
  // not yet named and every newcomer is looked up in one go, without the lock, so that the connections
  // being served never wait for it; users that cannot be found share one bound. One thread admits.
  [[nodiscard]] std::vector<Slot*> admit(std::span<const std::uintptr_t> sockets);
  [[nodiscard]] Slot* admit(std::uintptr_t socket) { return admit(std::span<const std::uintptr_t>(&socket, 1)).front(); }
  // From here on the socket is never touched again, so it may be closed and its handle reused; its place
  // is free.
  void letGo(Slot& slot);
  // The connection has ended; its bookkeeping goes.
  void release(Slot* slot);

  void arm(Slot& slot, std::chrono::milliseconds limit, Waiting what);
  void disarm(Slot& slot);
  [[nodiscard]] bool expired(const Slot& slot);

  // A kept-alive connection waits for its next request, without a thread of its own, and may make room for
  // a newcomer meanwhile. False when it already has.
  [[nodiscard]] bool rest(Slot& slot);
  // The connection was answered and is being closed: until it is let go, it makes room for a newcomer
  // first, as an idle one does.
  void closing(Slot& slot);
  // Its next request is arriving; false when it was closed meanwhile to make room.
  [[nodiscard]] bool wake(Slot& slot);
  // False once the connection was closed to make room.
  [[nodiscard]] bool holds(const Slot& slot);
  // Told, with the bookkeeping's lock held, when a resting connection was closed to make room, so that
  // whoever watches the resting ones lets it go at once. Set before the first connection is admitted.
  void whenRestingEvicted(std::function<void()> tell);

 private:
  // The fewest connections at which a bound can be met: below it nobody's owner matters.
  [[nodiscard]] std::size_t firstBound() const { return std::min(limits_.connections, limits_.connectionsPerUser); }
  Slot* longestIdle(const std::string* user);
  // The connection that makes room for a newcomer of `user` where a bound is met (`userFull`: the user's
  // own); none when there is no room.
  Slot* placeFor(const std::string& user, bool userFull);
  // The connection of `user` that gives way first: the longest idle, else the longest stalled waiting on
  // its client, an upload whose body is arriving last; none while every one is being answered.
  Slot* firstToGo(const std::string& user);
  // The user that holds the most connections, the unknown one first among equals.
  const std::string& largestHolder() const;
  // Names the owner of every counted connection not yet named, and returns the newcomers'. Takes the lock
  // off while the system is asked.
  std::vector<std::string> nameOwners(std::unique_lock<std::mutex>& lock, std::span<const std::uintptr_t> newcomers);
  // The newcomer's place, `key` its owner's once owners are named.
  Slot* admitOne(std::uintptr_t socket, const std::string* key);
  // The limit's end, in the steady clock's ticks.
  static std::chrono::steady_clock::rep setLimit(Slot& slot, std::chrono::milliseconds limit, Waiting what);
  void armLocked(Slot& slot, std::chrono::milliseconds limit, Waiting what);
  // With the lock held: the watchdog wakes by then.
  void wakeWatchdogBy(std::chrono::steady_clock::rep deadline);
  void uncount(Slot& slot);
  void evict(Slot& slot);
  void watch();

  const Limits limits_;
  const OwnerLookup owners_;
  std::function<void()> restingEvicted_;
  std::mutex mutex_;
  // Wakes the watchdog when it must stop, or when a limit ends before the one it waits for.
  std::condition_variable changed_;
  // The watchdog's next wake-up, in the steady clock's ticks; changed with the lock held.
  std::atomic<std::chrono::steady_clock::rep> nextDeadline_ = std::chrono::steady_clock::time_point::max().time_since_epoch().count();
  bool stop_ = false;
  std::list<Slot> slots_;
  std::map<std::string, std::size_t> perUser_;
  std::size_t counted_ = 0;
  std::uint64_t nextSerial_ = 0;  // tells a slot from a later one at the same address
  std::thread watchdog_;
};

}  // namespace quillon::web

#include "web/front/connection_limits.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace quillon::web {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct Connections::Slot {
  std::uint64_t serial = 0;
  std::string user;    // once named: the owner's key, empty for an owner that cannot be found
  bool named = false;  // counted under `user` in perUser_
  std::uintptr_t socket = 0;
  bool socketHeld = true;  // false once the connection no longer needs the watchdog or an eviction
  bool counted = true;     // false once evicted: its place went to a newcomer
  bool idle = false;
  Clock::time_point idleSince;
  // The armed limit is set and read without the lock, as a connection arms and disarms a few times a
  // request: the lock is taken only to wake the watchdog for a limit that ends before its next wake-up.
  std::atomic<bool> armed = false;
  std::atomic<bool> fired = false;
  std::atomic<Clock::rep> deadline = 0;
  std::atomic<Clock::rep> armedAt = 0;  // since when it waits on its client, while armed
  std::atomic<Waiting> waiting = Waiting::Client;
};

Connections::Connections(const Limits& limits, OwnerLookup owners)
    : limits_(limits), owners_(owners ? std::move(owners) : OwnerLookup(platform::loopbackPeerUsers)),
      watchdog_([this] { watch(); }) {}

Connections::~Connections() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  watchdog_.join();
}

void Connections::whenRestingEvicted(std::function<void()> tell) {
  std::lock_guard lock(mutex_);
  restingEvicted_ = std::move(tell);
}

std::vector<Connections::Slot*> Connections::admit(std::span<const std::uintptr_t> sockets) {
  std::unique_lock lock(mutex_);
  // What the first lookup needs is settled in the background once connections add up, so that it is known
  // by the time a bound can be met; a service that never comes near one never asks.
  if (counted_ + sockets.size() >= firstBound() / 2) platform::prepareOwnerLookup();
  // Below both bounds none can be met, whoever the newcomers are.
  std::vector<std::string> keys;
  if (counted_ + sockets.size() > firstBound()) {
    keys = nameOwners(lock, sockets);
  }
  std::vector<Slot*> slots;
  for (std::size_t i = 0; i < sockets.size(); ++i) slots.push_back(admitOne(sockets[i], keys.empty() ? nullptr : &keys[i]));
  return slots;
}

// Called with the mutex held.
Connections::Slot* Connections::admitOne(std::uintptr_t socket, const std::string* key) {
  if (key != nullptr && counted_ >= firstBound()) {
    const auto held = perUser_.find(*key);
    const bool userFull = held != perUser_.end() && held->second >= limits_.connectionsPerUser;
    const bool allFull = counted_ >= limits_.connections;
    if (userFull || allFull) {
      Slot* victim = placeFor(*key, userFull);
      if (victim == nullptr) return nullptr;
      evict(*victim);
    }
  }
  Slot& slot = slots_.emplace_back();
  slot.serial = nextSerial_++;
  slot.socket = socket;
  // Until its thread reads, a newcomer waits on its client as any stalled connection does: it is ended at
  // the header limit and may make room for the next newcomer, so that a flood of connections that never
  // get to be read cannot take every place.
  armLocked(slot, limits_.header, Waiting::Client);
  if (key != nullptr) {
    slot.user = *key;
    slot.named = true;
    ++perUser_[slot.user];
  }
  ++counted_;
  return &slot;
}

// Called with the mutex held.
Connections::Slot* Connections::placeFor(const std::string& user, bool userFull) {
  if (Slot* idle = longestIdle(&user)) return idle;
  // Connections whose owner cannot be found give way among themselves: under wine that is every one.
  if (userFull) return user.empty() ? firstToGo(user) : nullptr;
  if (Slot* idle = longestIdle(nullptr)) return idle;
  // The total divided among the users that hold connections, the newcomer's included.
  const std::size_t users = perUser_.size() + (perUser_.contains(user) ? 0 : 1);
  const auto held = perUser_.find(user);
  const std::size_t holds = held == perUser_.end() ? 0 : held->second;
  return holds < limits_.connections / users ? firstToGo(largestHolder()) : nullptr;
}

Connections::Slot* Connections::firstToGo(const std::string& user) {
  if (Slot* idle = longestIdle(&user)) return idle;
  Slot* found = nullptr;
  for (Slot& slot : slots_) {
    if (!slot.armed || slot.idle || !slot.counted || !slot.socketHeld || slot.user != user) continue;
    const Waiting waiting = slot.waiting;
    const bool earlier = found == nullptr || (waiting == Waiting::Client && found->waiting == Waiting::Body) ||
                         (waiting == found->waiting && slot.armedAt < found->armedAt);
    if (earlier) found = &slot;
  }
  return found;
}

const std::string& Connections::largestHolder() const {
  auto largest = perUser_.begin();  // the unknown user's key, empty, sorts first
  for (auto it = perUser_.begin(); it != perUser_.end(); ++it) {
    if (it->second > largest->second) largest = it;
  }
  return largest->first;
}

// Called with the mutex held, which is let go while the system is asked. A connection whose socket is on its
// way out counts as an unknown user's; one that ended meanwhile is not there to name.
std::vector<std::string> Connections::nameOwners(std::unique_lock<std::mutex>& lock,
                                                 std::span<const std::uintptr_t> newcomers) {
  std::vector<std::uint64_t> asked;  // the serials of the unnamed connections asked about, in order
  std::vector<std::uintptr_t> sockets;
  for (Slot& slot : slots_) {
    if (slot.named || !slot.counted || !slot.socketHeld) continue;
    asked.push_back(slot.serial);
    sockets.push_back(slot.socket);
  }
  sockets.insert(sockets.end(), newcomers.begin(), newcomers.end());
  lock.unlock();
  const auto users = owners_(sockets);
  lock.lock();
  const auto userAt = [&](std::size_t at) { return at < users.size() && users[at] ? *users[at] : std::string(); };
  std::map<std::uint64_t, std::size_t> answerOf;
  for (std::size_t i = 0; i < asked.size(); ++i) answerOf.emplace(asked[i], i);
  for (Slot& slot : slots_) {
    if (slot.named || !slot.counted) continue;
    const auto answer = answerOf.find(slot.serial);
    slot.user = answer != answerOf.end() && slot.socketHeld ? userAt(answer->second) : std::string();
    slot.named = true;
    ++perUser_[slot.user];
  }
  // Unknown users share one key; the others' keys are never empty.
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < newcomers.size(); ++i) keys.push_back(userAt(asked.size() + i));
  return keys;
}

Connections::Slot* Connections::longestIdle(const std::string* user) {
  Slot* found = nullptr;
  for (Slot& slot : slots_) {
    if (!slot.idle || !slot.counted || !slot.socketHeld || (user != nullptr && slot.user != *user)) continue;
    if (found == nullptr || slot.idleSince < found->idleSince) found = &slot;
  }
  return found;
}

// Called with the mutex held. The evicted connection's thread sees it within a grain and ends; its place
// is the newcomer's at once.
void Connections::evict(Slot& slot) {
  uncount(slot);
  platform::shutdownSocket(slot.socket);
  if (slot.idle && restingEvicted_) restingEvicted_();
}

void Connections::uncount(Slot& slot) {
  slot.counted = false;
  --counted_;
  if (slot.named && --perUser_[slot.user] == 0) perUser_.erase(slot.user);
}

// Its place is free from here on: the connection is closed at once, and a newcomer admitted while its
// release waits for this lock would otherwise be turned away for a place nobody holds any more.
void Connections::letGo(Slot& slot) {
  std::lock_guard lock(mutex_);
  slot.socketHeld = false;
  slot.armed = false;
  if (slot.counted) uncount(slot);
}

void Connections::release(Slot* slot) {
  std::lock_guard lock(mutex_);
  if (slot->counted) uncount(*slot);
  slots_.remove_if([slot](const Slot& each) { return &each == slot; });
}

// The slot's limit is stored before the watchdog's next wake-up is read, and the watchdog marks a round
// under way (nextDeadline_ at its maximum) before it looks at the slots: either the round sees this limit,
// or this sees the round and wakes the watchdog once it has finished it.
Clock::rep Connections::setLimit(Slot& slot, std::chrono::milliseconds limit, Waiting what) {
  const auto now = Clock::now();
  const Clock::rep deadline = (now + limit).time_since_epoch().count();
  slot.armedAt = now.time_since_epoch().count();
  slot.deadline = deadline;
  slot.waiting = what;
  slot.armed = true;
  return deadline;
}

void Connections::arm(Slot& slot, std::chrono::milliseconds limit, Waiting what) {
  const Clock::rep deadline = setLimit(slot, limit, what);
  if (deadline >= nextDeadline_) return;
  std::lock_guard lock(mutex_);
  wakeWatchdogBy(deadline);
}

void Connections::armLocked(Slot& slot, std::chrono::milliseconds limit, Waiting what) {
  wakeWatchdogBy(setLimit(slot, limit, what));
}

void Connections::wakeWatchdogBy(Clock::rep deadline) {
  if (deadline < nextDeadline_) {
    nextDeadline_ = deadline;
    changed_.notify_one();
  }
}

void Connections::disarm(Slot& slot) { slot.armed = false; }

bool Connections::expired(const Slot& slot) { return slot.fired; }

bool Connections::rest(Slot& slot) {
  std::lock_guard lock(mutex_);
  if (!slot.counted) return false;
  slot.idle = true;
  slot.idleSince = Clock::now();
  return true;
}

void Connections::closing(Slot& slot) {
  std::lock_guard lock(mutex_);
  slot.armed = false;
  slot.idle = true;
  slot.idleSince = Clock::now();
}

bool Connections::wake(Slot& slot) {
  std::lock_guard lock(mutex_);
  slot.idle = false;
  return slot.counted;
}

bool Connections::holds(const Slot& slot) {
  std::lock_guard lock(mutex_);
  return slot.counted;
}

// Sleeps until the earliest armed limit ends; an arm that ends earlier wakes it. A limit disarmed meanwhile
// costs one wake-up, and none at all while no request is being read or answered.
void Connections::watch() {
  constexpr Clock::rep kNone = Clock::time_point::max().time_since_epoch().count();
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (const Clock::rep next = nextDeadline_; next == kNone) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, Clock::time_point(Clock::duration(next)));
    }
    nextDeadline_ = kNone;  // a round under way: a limit armed from here on wakes the watchdog again
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep next = kNone;
    for (Slot& slot : slots_) {
      if (!slot.armed || !slot.socketHeld) continue;
      if (const Clock::rep deadline = slot.deadline; now < deadline) {
        next = std::min(next, deadline);
        continue;
      }
      // A limit armed again just now is lost with this one: the connection ends either way.
      slot.armed = false;
      slot.fired = true;
      platform::shutdownSocket(slot.socket);
    }
    nextDeadline_ = std::min(nextDeadline_.load(), next);
  }
}

}  // namespace quillon::web

#include "web/front/connection_limits.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace quillon::web {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How late a limit may end its connection, and how late an idle connection that was closed to make room
// lets its thread go: nothing against limits of many seconds.
constexpr auto kGrain = 250ms;

}  // namespace

struct Connections::Slot {
  std::string user;
  std::uintptr_t socket = 0;
  bool socketHeld = true;  // false once the connection no longer needs the watchdog or an eviction
  bool counted = true;     // false once evicted: its place went to a newcomer
  bool idle = false;
  Clock::time_point idleSince;
  bool armed = false;
  bool fired = false;
  Clock::time_point deadline;
};

Connections::Connections(const Limits& limits) : limits_(limits), watchdog_([this] { watch(); }) {}

Connections::~Connections() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopping_.notify_all();
  watchdog_.join();
}

Connections::Slot* Connections::admit(std::optional<std::string> user, std::uintptr_t socket) {
  // Unknown users share one bucket; the others' keys are never empty.
  std::string key = user.value_or(std::string());
  std::lock_guard lock(mutex_);
  const auto held = perUser_.find(key);
  const bool userFull = held != perUser_.end() && held->second >= limits_.connectionsPerUser;
  const bool allFull = counted_ >= limits_.connections;
  if (userFull || allFull) {
    Slot* victim = longestIdle(&key);
    if (victim == nullptr && !userFull) victim = longestIdle(nullptr);
    if (victim == nullptr) return nullptr;
    evict(*victim);
  }
  Slot& slot = slots_.emplace_back();
  slot.user = std::move(key);
  slot.socket = socket;
  ++perUser_[slot.user];
  ++counted_;
  return &slot;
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
  slot.counted = false;
  --counted_;
  if (--perUser_[slot.user] == 0) perUser_.erase(slot.user);
  platform::shutdownSocket(slot.socket);
}

void Connections::letGo(Slot& slot) {
  std::lock_guard lock(mutex_);
  slot.socketHeld = false;
  slot.armed = false;
}

void Connections::release(Slot* slot) {
  std::lock_guard lock(mutex_);
  if (slot->counted) {
    --counted_;
    if (--perUser_[slot->user] == 0) perUser_.erase(slot->user);
  }
  slots_.remove_if([slot](const Slot& each) { return &each == slot; });
}

void Connections::arm(Slot& slot, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  slot.armed = true;
  slot.deadline = Clock::now() + limit;
}

void Connections::disarm(Slot& slot) {
  std::lock_guard lock(mutex_);
  slot.armed = false;
}

bool Connections::expired(const Slot& slot) {
  std::lock_guard lock(mutex_);
  return slot.fired;
}

// Waits in grains: whether shutting a socket down wakes a wait on it in another thread differs between
// systems, a flag checked every grain does not.
bool Connections::awaitRequest(Slot& slot, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    if (!slot.counted) return false;
    slot.idle = true;
    slot.idleSince = Clock::now();
  }
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto grain = std::min<std::chrono::milliseconds>(left, kGrain);
    const auto sliceEnd = Clock::now() + grain;
    const bool input = left > 0ms && platform::waitForInput(slot.socket, grain);
    std::lock_guard lock(mutex_);
    if (!slot.counted) return false;
    // A wait that ends early without input is a socket that failed.
    const bool failed = !input && Clock::now() + 20ms < sliceEnd;
    if (input || failed || Clock::now() >= deadline) {
      slot.idle = false;
      return input;
    }
  }
}

void Connections::watch() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    stopping_.wait_for(lock, kGrain, [this] { return stop_; });
    const auto now = Clock::now();
    for (Slot& slot : slots_) {
      if (!slot.armed || !slot.socketHeld || now < slot.deadline) continue;
      slot.armed = false;
      slot.fired = true;
      platform::shutdownSocket(slot.socket);
    }
  }
}

}  // namespace quillon::web

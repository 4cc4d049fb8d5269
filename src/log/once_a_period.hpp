// The rule that keeps a storm of one event to a line a period: its first occurrence is told at once, the
// later ones are counted, and the count is told once a period has passed since the first one counted (at
// the next occurrence, or at the owner's timer, whichever comes first), and what is left at the end. The
// log's repeated entries follow it; so may any warning that a busy machine could give thousands of times.
// Not locked: its owner keeps it under its own lock. The owner passes the time in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace quillon::log {

class OnceAPeriod {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OnceAPeriod(Clock::duration period) : period_(period) {}

  // An occurrence at `now`: true for the first one since start(), which is to be told at once; every later
  // one is counted.
  [[nodiscard]] bool occurred(Clock::time_point now) {
    if (!told_) return told_ = true;
    if (counted_++ == 0) firstCounted_ = now;
    return false;
  }

  // The count not told yet, when its period has passed at `now`, else 0; a count returned is cleared.
  [[nodiscard]] std::uint64_t due(Clock::time_point now) {
    if (counted_ == 0 || now - firstCounted_ < period_) return 0;
    return rest();
  }

  // The count not told yet, however young; cleared. For the end, and before another event starts.
  [[nodiscard]] std::uint64_t rest() { return std::exchange(counted_, 0); }

  // When the count not told yet falls due; nothing while none is held.
  [[nodiscard]] std::optional<Clock::time_point> dueAt() const {
    if (counted_ == 0) return std::nullopt;
    return firstCounted_ + period_;
  }

  // Another event: its first occurrence is told at once. A count not taken is dropped.
  void start() {
    told_ = false;
    counted_ = 0;
  }

 private:
  Clock::duration period_;
  bool told_ = false;
  std::uint64_t counted_ = 0;
  Clock::time_point firstCounted_{};
};

}  // namespace quillon::log

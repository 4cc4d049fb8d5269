// How far the process's resident memory rose above what it held when the measure began, sampled every
// millisecond on a thread of its own until asked. A budget so measured is the test's own, whatever earlier
// tests in the same process held: the system's high-water mark only ever rises. On Linux what earlier tests
// freed is given back to the system first, so that using it again counts as the new use it is; Windows has
// no such call for the C runtime's heap (trimming the working set would take pages still in use too, which
// then come back as growth), so there memory an earlier test freed may be used again uncounted.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

#ifndef _WIN32
#include <malloc.h>
#endif

namespace quillon::testing {

class ResidentGrowth {
 public:
  ResidentGrowth() : base_(trimmedResidentBytes()), most_(base_), sampler_([this] { sample(); }) {}
  ResidentGrowth(const ResidentGrowth&) = delete;
  ResidentGrowth& operator=(const ResidentGrowth&) = delete;
  ~ResidentGrowth() {
    done_ = true;
    sampler_.join();
  }

  // The highest rise so far, now included.
  [[nodiscard]] std::uint64_t peak() {
    note(platform::residentBytes());
    std::lock_guard lock(mutex_);
    return most_ - base_;
  }

 private:
  static std::uint64_t trimmedResidentBytes() {
#ifndef _WIN32
    ::malloc_trim(0);
#endif
    return platform::residentBytes();
  }

  void sample() {
    while (!done_) {
      note(platform::residentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void note(std::uint64_t resident) {
    std::lock_guard lock(mutex_);
    most_ = std::max(most_, resident);
  }

  const std::uint64_t base_;
  std::mutex mutex_;
  std::uint64_t most_;
  std::atomic<bool> done_{false};
  std::thread sampler_;  // last: it uses the members above
};

}  // namespace quillon::testing

// Coverage for libFuzzer from a GCC build. GCC instruments with -fsanitize-coverage=trace-pc only, which
// calls __sanitizer_cov_trace_pc at every edge; libFuzzer wants counters. This file, built without that
// flag, folds each call site into a table of 8-bit counters that it hands to libFuzzer at start-up.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = 1 << 16;
std::uint8_t gCounters[kCounters];

struct Registration {
  Registration() { __sanitizer_cov_8bit_counters_init(gCounters, gCounters + kCounters); }
} gRegistration;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  const auto site = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++gCounters[(site ^ (site >> 16)) % kCounters];
}

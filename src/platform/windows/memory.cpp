#include "platform/platform.hpp"

#include "platform/windows/win32.hpp"

#include <psapi.h>

namespace quillon::platform {

std::uint64_t residentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

}  // namespace quillon::platform

#include "platform/platform.hpp"

#include <time.h>

namespace quillon::platform {

std::tm localTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::localtime_s(&parts, &seconds);
  return parts;
}

}  // namespace quillon::platform

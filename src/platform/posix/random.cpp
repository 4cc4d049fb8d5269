#include "platform/platform.hpp"

#include <cerrno>
#include <cstdlib>

#include <sys/random.h>

namespace quillon::platform {

std::uint64_t systemRandom() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t read = ::getrandom(bytes + got, sizeof value - got, 0);
    if (read < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's source no name is safe to hand out; this does not happen on a booted system.
      std::abort();
    }
    got += static_cast<std::size_t>(read);
  }
  return value;
}

}  // namespace quillon::platform

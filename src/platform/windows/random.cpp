#include "platform/platform.hpp"

#include <cstdlib>

#include "platform/windows/win32.hpp"

#include <bcrypt.h>

namespace quillon::platform {

std::uint64_t systemRandom() {
  std::uint64_t value = 0;
  const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // Without the system's source no name is safe to hand out; BCryptGenRandom does not fail on a working system.
  if (!BCRYPT_SUCCESS(status)) std::abort();
  return value;
}

}  // namespace quillon::platform

// Runs one of the executable's own actions as an administrator would type it, and keeps what it printed.
#pragma once

#include <string>
#include <windows.h>

namespace quillon::installer {

struct ActionOutcome {
  bool ran = false;    // false: the executable could not be started; `status` is the system's error then
  DWORD status = 0;    // the exit status
  std::string output;  // standard output and error together, as the executable wrote them (UTF-8)
  [[nodiscard]] bool worked() const;  // ran, status 0, nothing printed
};

// `executable action`, ended after a minute if it is still running.
[[nodiscard]] ActionOutcome runAction(const std::wstring& executable, const std::wstring& action);

}  // namespace quillon::installer

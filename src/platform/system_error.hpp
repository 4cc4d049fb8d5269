// A failure the system reported, as the project's Error: the text the log has always shown ("what: the
// system's message"), and the kind a caller decides on, read once here from the system's own code rather
// than from the text by each caller.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillon::platform {

#ifdef _WIN32
using SystemCode = unsigned long;  // a DWORD: GetLastError(), WSAGetLastError(), a registry status
// ERROR_DISK_QUOTA_EXCEEDED, which MinGW's winerror.h does not name.
inline constexpr SystemCode kDiskQuotaExceeded = 1295;
#else
using SystemCode = int;  // errno
#endif

// The kind of a system code; `Other` for every code no caller decides on.
[[nodiscard]] ErrorKind systemErrorKind(SystemCode code);

// The system's own message for the code, in UTF-8, without a line break at its end.
[[nodiscard]] std::string systemMessage(SystemCode code);

// "what: message", of the code's kind.
[[nodiscard]] Error systemError(std::string_view what, SystemCode code);

}  // namespace quillon::platform

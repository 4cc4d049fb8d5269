// The two steps from a loopback connection to its peer's user, apart for the wine-only tests: wine's TCP
// table names no owning processes, so the whole lookup cannot be shown there, each step can.
#pragma once

// Winsock before <windows.h>, which would otherwise pull in the old winsock.h.
#include <winsock2.h>

#include "platform/windows/win32.hpp"

#include <optional>
#include <span>
#include <string>

namespace quillon::platform::win {

// The owning process of the row for the TCP endpoint `owner` whose remote end is `remote`, in a table as
// GetExtendedTcpTable gives it for TCP_TABLE_OWNER_PID_ALL in the endpoints' family; 0 when none matches.
[[nodiscard]] DWORD tableOwner(std::span<const char> table, const sockaddr_storage& owner, const sockaddr_storage& remote);

// The owning process of the listening row for `listener`, matched by its local address and port only, in a
// table as GetExtendedTcpTable gives it for TCP_TABLE_OWNER_PID_LISTENER; 0 when none matches.
[[nodiscard]] DWORD listenerOwner(std::span<const char> table, const sockaddr_storage& listener);

// The user of a process as the text form of its SID, "S-1-5-21-...".
[[nodiscard]] std::optional<std::string> processUser(DWORD process);

}  // namespace quillon::platform::win

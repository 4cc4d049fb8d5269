#include "platform/platform.hpp"

// Winsock before <windows.h>, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "platform/windows/win32.hpp"

namespace quillon::platform {

namespace {

struct LocalMemoryTraits {  // ConvertSidToStringSidW hands out memory for LocalFree
  using Type = wchar_t*;
  static Type invalid() noexcept { return nullptr; }
  static void close(Type memory) noexcept { ::LocalFree(memory); }
};

// The process that owns the TCP endpoint `owner` whose remote end is `remote`, from the system's
// connection table; 0 when there is none.
DWORD owningProcess(const sockaddr_storage& owner, const sockaddr_storage& remote) {
  const ULONG family = owner.ss_family;
  std::vector<char> table;
  DWORD size = 0;
  // The table may grow between asking its size and reading it.
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size);
    status = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                   TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (status != NO_ERROR || table.empty()) return 0;
  if (family == AF_INET) {
    const auto& ownerEnd = reinterpret_cast<const sockaddr_in&>(owner);
    const auto& remoteEnd = reinterpret_cast<const sockaddr_in&>(remote);
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      if (row.dwLocalAddr == ownerEnd.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == ownerEnd.sin_port &&
          row.dwRemoteAddr == remoteEnd.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == remoteEnd.sin_port) {
        return row.dwOwningPid;
      }
    }
    return 0;
  }
  const auto& ownerEnd = reinterpret_cast<const sockaddr_in6&>(owner);
  const auto& remoteEnd = reinterpret_cast<const sockaddr_in6&>(remote);
  const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& row = rows->table[i];
    if (std::memcmp(row.ucLocalAddr, &ownerEnd.sin6_addr, 16) == 0 &&
        static_cast<u_short>(row.dwLocalPort) == ownerEnd.sin6_port &&
        std::memcmp(row.ucRemoteAddr, &remoteEnd.sin6_addr, 16) == 0 &&
        static_cast<u_short>(row.dwRemotePort) == remoteEnd.sin6_port) {
      return row.dwOwningPid;
    }
  }
  return 0;
}

// The user of a process as the text form of its SID, "S-1-5-21-...".
std::optional<std::string> processUser(DWORD process) {
  const win::UniqueHandle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
  if (!handle) return std::nullopt;
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(handle.get(), TOKEN_QUERY, &rawToken)) return std::nullopt;
  const win::UniqueHandle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<char> user(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return std::nullopt;
  wchar_t* rawText = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &rawText)) {
    return std::nullopt;
  }
  const win::Unique<LocalMemoryTraits> text(rawText);
  return win::narrow(text.get());
}

}  // namespace

// Windows keeps no owner with a socket; the system's connection table names the process that holds the
// peer's end, and that process's token its user.
std::optional<std::string> loopbackPeerUser(std::uintptr_t socket) {
  const auto handle = static_cast<SOCKET>(socket);
  sockaddr_storage local{}, peer{};
  int localLength = sizeof local, peerLength = sizeof peer;
  if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || local.ss_family != peer.ss_family ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return std::nullopt;
  }
  const DWORD process = owningProcess(peer, local);
  if (process == 0) return std::nullopt;
  auto user = processUser(process);
  if (!user) return std::nullopt;
  return "sid " + *user;
}

}  // namespace quillon::platform

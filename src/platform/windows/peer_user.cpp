#include "platform/platform.hpp"

// Winsock before <windows.h>, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/windows/peer_user.hpp"

namespace quillon::platform {

namespace {

struct LocalMemoryTraits {  // ConvertSidToStringSidW hands out memory for LocalFree
  using Type = wchar_t*;
  static Type invalid() noexcept { return nullptr; }
  static void close(Type memory) noexcept { ::LocalFree(memory); }
};

struct SocketTraits {
  using Type = SOCKET;
  static Type invalid() noexcept { return INVALID_SOCKET; }
  static void close(Type socket) noexcept { ::closesocket(socket); }
};
using UniqueSocket = win::Unique<SocketTraits>;

}  // namespace

namespace win {

namespace {

// The owning process of the row whose own end is `owner` and, unless `remote` is null, whose remote end is
// `remote`; 0 when none matches.
DWORD rowOwner(std::span<const char> table, const sockaddr_storage& owner, const sockaddr_storage* remote) {
  if (owner.ss_family == AF_INET && table.size() >= sizeof(MIB_TCPTABLE_OWNER_PID)) {
    const auto& ownerEnd = reinterpret_cast<const sockaddr_in&>(owner);
    const auto* remoteEnd = reinterpret_cast<const sockaddr_in*>(remote);
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    const std::size_t fit = (table.size() - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
    for (std::size_t i = 0; i < std::min<std::size_t>(rows->dwNumEntries, fit); ++i) {
      const auto& row = rows->table[i];
      if (row.dwLocalAddr == ownerEnd.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == ownerEnd.sin_port &&
          (remoteEnd == nullptr || (row.dwRemoteAddr == remoteEnd->sin_addr.s_addr &&
                                    static_cast<u_short>(row.dwRemotePort) == remoteEnd->sin_port))) {
        return row.dwOwningPid;
      }
    }
    return 0;
  }
  if (owner.ss_family == AF_INET6 && table.size() >= sizeof(MIB_TCP6TABLE_OWNER_PID)) {
    const auto& ownerEnd = reinterpret_cast<const sockaddr_in6&>(owner);
    const auto* remoteEnd = reinterpret_cast<const sockaddr_in6*>(remote);
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    const std::size_t fit = (table.size() - offsetof(MIB_TCP6TABLE_OWNER_PID, table)) / sizeof(MIB_TCP6ROW_OWNER_PID);
    for (std::size_t i = 0; i < std::min<std::size_t>(rows->dwNumEntries, fit); ++i) {
      const auto& row = rows->table[i];
      if (std::memcmp(row.ucLocalAddr, &ownerEnd.sin6_addr, 16) == 0 &&
          static_cast<u_short>(row.dwLocalPort) == ownerEnd.sin6_port &&
          (remoteEnd == nullptr || (std::memcmp(row.ucRemoteAddr, &remoteEnd->sin6_addr, 16) == 0 &&
                                    static_cast<u_short>(row.dwRemotePort) == remoteEnd->sin6_port))) {
        return row.dwOwningPid;
      }
    }
  }
  return 0;
}

}  // namespace

DWORD tableOwner(std::span<const char> table, const sockaddr_storage& owner, const sockaddr_storage& remote) {
  return rowOwner(table, owner, &remote);
}

// A listening row's remote fields "have no meaning" (MIB_TCPROW_OWNER_PID): whatever Windows leaves there,
// the row is the listener's by its local address and port alone.
DWORD listenerOwner(std::span<const char> table, const sockaddr_storage& listener) {
  return rowOwner(table, listener, nullptr);
}

std::optional<std::string> processUser(DWORD process) {
  const UniqueHandle handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
  if (!handle) return std::nullopt;
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(handle.get(), TOKEN_QUERY, &rawToken)) return std::nullopt;
  const UniqueHandle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<char> user(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return std::nullopt;
  wchar_t* rawText = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &rawText)) {
    return std::nullopt;
  }
  const Unique<LocalMemoryTraits> text(rawText);
  return narrow(text.get());
}

}  // namespace win

namespace {

// Our end and the peer's of a connected socket (its native handle); false for anything but TCP over IP.
bool ends(std::uintptr_t socket, sockaddr_storage& local, sockaddr_storage& peer) {
  const auto handle = static_cast<SOCKET>(socket);
  int localLength = sizeof local, peerLength = sizeof peer;
  return ::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
         ::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
         local.ss_family == peer.ss_family && (local.ss_family == AF_INET || local.ss_family == AF_INET6);
}

// The system's TCP table of one family with the owning process of each row (of every row, or of the
// listeners only); empty when it cannot be read.
std::vector<char> tcpTable(int family, TCP_TABLE_CLASS rows = TCP_TABLE_OWNER_PID_ALL) {
  // The table may grow between asking its size and reading it.
  std::vector<char> table;
  DWORD size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size);
    status = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family, rows, 0);
  }
  if (status != NO_ERROR) table.clear();
  return table;
}

// Whether the system's connection table names the process that owns each end: it must name us for a
// listener of our own, made for the purpose. Wine's table names no process for any row, and takes about
// 2 ms a row to say so, so only the listeners are read, never the machine's thousands of connections.
bool tableNamesOwners() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  const UniqueSocket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), 1) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  sockaddr_storage local{};
  std::memcpy(&local, &address, sizeof address);
  return win::listenerOwner(tcpTable(AF_INET, TCP_TABLE_OWNER_PID_LISTENER), local) == ::GetCurrentProcessId();
}

// Whether the table names owners: not yet known, no, yes. Settled once, in the background when the
// lookup was prepared, else by the first to ask.
std::atomic<int> namesOwners{-1};
std::atomic<bool> settlingInTheBackground{false};
std::once_flag settlingNamesOwners;

void settleNamesOwners() {
  std::call_once(settlingNamesOwners, [] { namesOwners = tableNamesOwners() ? 1 : 0; });
}

}  // namespace

void prepareOwnerLookup() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread(settleNamesOwners).detach();
      settlingInTheBackground = true;
    } catch (const std::system_error&) {
      // Then the first lookup settles it.
    }
  });
}

// Windows keeps no owner with a socket; the system's connection table names the process that holds the
// peer's end, and that process's token its user. The table is read once for all the sockets asked about:
// it holds every connection of the machine, thousands on a terminal server.
std::vector<std::optional<std::string>> loopbackPeerUsers(std::span<const std::uintptr_t> sockets) {
  std::vector<std::optional<std::string>> users(sockets.size());
  if (sockets.empty()) return users;
  // While it is settled in the background no owner is known yet: waiting for it would hold up every
  // newcomer for as long as wine takes.
  if (namesOwners == -1 && !settlingInTheBackground) settleNamesOwners();
  if (namesOwners != 1) return users;
  std::vector<char> tables[2];  // IPv4, IPv6: read when a socket of the family needs it
  const auto tableFor = [&](int family) -> const std::vector<char>& {
    auto& table = tables[family == AF_INET6 ? 1 : 0];
    if (table.empty()) table = tcpTable(family);
    return table;
  };
  std::vector<std::pair<DWORD, std::optional<std::string>>> known;  // the processes met so far, and their users
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    sockaddr_storage local{}, peer{};
    if (!ends(sockets[i], local, peer)) continue;
    const auto& table = tableFor(local.ss_family);
    if (table.empty()) continue;
    // The peer's end has the peer's address as its own and ours as its remote one.
    const DWORD process = win::tableOwner(table, peer, local);
    if (process == 0) continue;  // gone meanwhile
    auto seen = std::find_if(known.begin(), known.end(), [&](const auto& each) { return each.first == process; });
    if (seen == known.end()) seen = known.insert(known.end(), {process, win::processUser(process)});
    if (seen->second) users[i] = "sid " + *seen->second;
  }
  return users;
}

std::optional<std::string> loopbackPeerUser(std::uintptr_t socket) {
  return loopbackPeerUsers(std::span<const std::uintptr_t>(&socket, 1)).front();
}

}  // namespace quillon::platform

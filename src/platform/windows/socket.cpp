#include "platform/platform.hpp"

#include <algorithm>
#include <vector>

// Winsock before <windows.h>, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <mstcpip.h>

#include "platform/windows/win32.hpp"

namespace quillon::platform {

AcceptFailure acceptFailure(int systemCode) {
  switch (systemCode) {
    // accept: "WSAECONNRESET An incoming connection was indicated, but was subsequently terminated by the
    // remote peer prior to accepting the call" (an add-in killed while it connected), and an accept that was
    // interrupted or had nothing to take after all. WSAECONNABORTED and WSAETIMEDOUT concern one connection
    // too.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAETIMEDOUT:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
      return AcceptFailure::OneConnection;
    // "WSAEMFILE The queue is nonempty upon entry to accept and there are no descriptors available",
    // "WSAENOBUFS No buffer space is available"; the network subsystem's failure may pass as well.
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAENETDOWN:
    case ERROR_NOT_ENOUGH_MEMORY:
      return AcceptFailure::Resources;
    default:
      return AcceptFailure::Listener;
  }
}

void enableKeepAlive(std::uintptr_t socket, std::chrono::seconds period) {
  const auto milliseconds = static_cast<ULONG>(std::chrono::milliseconds(period).count());
  tcp_keepalive settings{1, milliseconds, milliseconds};
  DWORD returned = 0;
  ::WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned,
             nullptr, nullptr);
}

bool waitForInput(std::uintptr_t socket, std::chrono::milliseconds timeout) {
  WSAPOLLFD watched{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  return ::WSAPoll(&watched, 1, static_cast<INT>(timeout.count())) == 1;
}

bool waitForAnyInput(std::span<const std::uintptr_t> sockets, std::chrono::milliseconds timeout,
                     std::vector<std::uint8_t>& ready) {
  std::vector<WSAPOLLFD> watched(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) watched[i] = {static_cast<SOCKET>(sockets[i]), POLLRDNORM, 0};
  const INT waitMs = timeout.count() < 0 ? -1 : static_cast<INT>(std::min<std::int64_t>(timeout.count(), 0x7fffffff));
  const int found = ::WSAPoll(watched.data(), static_cast<ULONG>(watched.size()), waitMs);
  ready.assign(sockets.size(), 0);
  for (std::size_t i = 0; found > 0 && i < sockets.size(); ++i) ready[i] = watched[i].revents != 0 ? 1 : 0;
  return found > 0;
}

std::size_t sendAtOnce(std::uintptr_t, std::span<const char>) { return 0; }

void shutdownSocket(std::uintptr_t socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
  // On Windows shutdown() tells the peer but does not end a recv or send blocked on the socket in another
  // thread; cancelling the socket's I/O does, so that the limit ends the connection and frees its slot.
  ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

// Neither option. Microsoft's table of binds ("Sharing Transport Addresses") gives, for a first socket on a
// specific address such as 127.0.0.1, the same answer to every second bind with the default options as
// with SO_EXCLUSIVEADDRUSE: in use, or denied to SO_REUSEADDR, whatever its account. SO_EXCLUSIVEADDRUSE
// alone also keeps the port from a new listener "until the original connection becomes inactive", so a
// restart would fail while the add-in's connections to the old process linger. SO_REUSEADDR would let
// another program share the port.
bool prepareListeningSocket(std::uintptr_t socket) {
  BOOL off = FALSE;
  return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&off),
                      sizeof off) == 0 &&
         ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&off),
                      sizeof off) == 0;
}

bool serveOnEventLoops() { return false; }

}  // namespace quillon::platform

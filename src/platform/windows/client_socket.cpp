#include "platform/client_socket.hpp"

#include <algorithm>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/connect_address.hpp"

namespace quillon::platform {

namespace {

SOCKET native(std::uintptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

std::expected<ClientSocket, PlainFailure> connectToAddress(const addrinfo& address,
                                                         std::chrono::steady_clock::time_point end) {
  // Overlapped, as socket() makes them: blocking calls work alike, and a socket that an event loop adopts
  // must take overlapped operations on its completion port.
  const SOCKET opened = ::WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (opened == INVALID_SOCKET) return std::unexpected(PlainFailure::CannotConnect);
  ClientSocket socket(static_cast<std::uintptr_t>(opened));
  u_long nonBlocking = 1;
  ::ioctlsocket(opened, FIONBIO, &nonBlocking);
  if (::connect(opened, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(PlainFailure::CannotConnect);
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(opened, &writable);
    FD_SET(opened, &failed);
    const auto left = std::clamp<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count(), 0,
        0x7fffffff);
    timeval wait{static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready == 0) return std::unexpected(PlainFailure::TimedOut);
    if (ready < 0 || FD_ISSET(opened, &failed)) return std::unexpected(PlainFailure::CannotConnect);
  }
  nonBlocking = 0;
  ::ioctlsocket(opened, FIONBIO, &nonBlocking);
  const BOOL noDelay = TRUE;
  ::setsockopt(opened, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  return socket;
}

void ClientSocket::close(std::uintptr_t handle) { ::closesocket(native(handle)); }

bool ClientSocket::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = ::send(native(handle_), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::ptrdiff_t ClientSocket::receiveSome(std::span<char> into) {
  return ::recv(native(handle_), into.data(), static_cast<int>(std::min<std::size_t>(into.size(), 0x7fffffff)), 0);
}

bool ClientSocket::isQuiet() const { return isQuietSocket(handle_); }

bool isQuietSocket(std::uintptr_t handle) {
  WSAPOLLFD watched{native(handle), POLLRDNORM, 0};
  return ::WSAPoll(&watched, 1, 0) == 0;
}

std::optional<std::ptrdiff_t> ClientSocket::receiveArrived(std::span<char> into) {
  // A socket that polls readable has bytes or its end waiting: the receive returns at once.
  if (isQuiet()) return std::nullopt;
  return receiveSome(into);
}

}  // namespace quillon::platform

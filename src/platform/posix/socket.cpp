#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace quillon::platform {

void enableKeepAlive(std::uintptr_t socket, std::chrono::seconds period) {
  const int fd = static_cast<int>(socket);
  const int on = 1;
  const int seconds = static_cast<int>(period.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

AcceptFailure acceptFailure(int systemCode) {
  switch (systemCode) {
    // accept(2): "Linux accept() passes already-pending network errors on the new socket as an error code
    // from accept() ... the application should ... treat them like EAGAIN by retrying": for TCP/IP these,
    // beside a connection aborted before it was taken, an interrupted call and a firewall's refusal.
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPERM:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptFailure::OneConnection;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Resources;
    default:
      return AcceptFailure::Listener;
  }
}

bool waitForInput(std::uintptr_t socket, std::chrono::milliseconds timeout) {
  pollfd watched{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&watched, 1, static_cast<int>(timeout.count())) == 1;
}

bool waitForAnyInput(std::span<const std::uintptr_t> sockets, std::chrono::milliseconds timeout,
                     std::vector<std::uint8_t>& ready) {
  std::vector<pollfd> watched(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) watched[i] = {static_cast<int>(sockets[i]), POLLIN, 0};
  const int waitMs = timeout.count() < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(timeout.count(), 0x7fffffff));
  const int found = ::poll(watched.data(), watched.size(), waitMs);
  ready.assign(sockets.size(), 0);
  for (std::size_t i = 0; found > 0 && i < sockets.size(); ++i) ready[i] = watched[i].revents != 0 ? 1 : 0;
  return found > 0;
}

std::size_t sendAtOnce(std::uintptr_t socket, std::span<const char> bytes) {
  const ssize_t sent = ::send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

void shutdownSocket(std::uintptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

// SO_REUSEADDR on POSIX only lets a listener bind while connections of an earlier one linger; two
// listeners on one port it never allows.
bool prepareListeningSocket(std::uintptr_t socket) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool serveOnEventLoops() { return true; }

}  // namespace quillon::platform

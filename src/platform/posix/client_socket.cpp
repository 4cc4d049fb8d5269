#include "platform/client_socket.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/connect_address.hpp"

namespace quillon::platform {

namespace {

int fd(std::uintptr_t handle) { return static_cast<int>(handle); }

}  // namespace

std::expected<ClientSocket, PlainFailure> connectToAddress(const addrinfo& address,
                                                         std::chrono::steady_clock::time_point end) {
  const int opened = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
  if (opened < 0) return std::unexpected(PlainFailure::CannotConnect);
  ClientSocket socket(static_cast<std::uintptr_t>(opened));
  if (::connect(opened, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(PlainFailure::CannotConnect);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd watched{opened, POLLOUT, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 0x7fffffff)));
    if (ready == 0) return std::unexpected(PlainFailure::TimedOut);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready < 0 || ::getsockopt(opened, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return std::unexpected(PlainFailure::CannotConnect);
    }
  }
  ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
  const int on = 1;
  ::setsockopt(opened, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

void ClientSocket::close(std::uintptr_t handle) { ::close(fd(handle)); }

bool ClientSocket::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a server that closed meanwhile is a failed send, not a SIGPIPE.
    const ssize_t sent = ::send(fd(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::ptrdiff_t ClientSocket::receiveSome(std::span<char> into) {
  for (;;) {
    const ssize_t got = ::recv(fd(handle_), into.data(), into.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

bool ClientSocket::isQuiet() const { return isQuietSocket(handle_); }

bool isQuietSocket(std::uintptr_t handle) {
  pollfd watched{fd(handle), POLLIN, 0};
  return ::poll(&watched, 1, 0) == 0;
}

std::optional<std::ptrdiff_t> ClientSocket::receiveArrived(std::span<char> into) {
  for (;;) {
    const ssize_t got = ::recv(fd(handle_), into.data(), into.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    return got;
  }
}

}  // namespace quillon::platform

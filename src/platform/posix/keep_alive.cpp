#include "platform/platform.hpp"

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

bool waitForInput(std::uintptr_t socket, std::chrono::milliseconds timeout) {
  pollfd watched{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&watched, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace quillon::platform

// For tests that act as another local account's programs (POSIX): a child process that has become another
// account (`nobody`, say), and plain connections to loopback made with system calls only, which is all a
// child forked from a process with threads may use.
#pragma once

#include <cstdint>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon::testing {

constexpr uid_t kNobody = 65534;

// A connection to 127.0.0.1:`port`; -1 when it cannot be made.
inline int connectToLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes the calling process the account `account` (its group the same number), with no supplementary
// groups; false when it could not.
inline bool becomeAccount(uid_t account) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(account) == 0 && ::setuid(account) == 0;
}

}  // namespace quillon::testing

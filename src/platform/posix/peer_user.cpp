#include "platform/platform.hpp"

#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quillon::platform {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Fills the address and port of an inet_diag socket id from a socket address; false for other families.
bool fillEnd(const sockaddr_storage& address, __be32 (&to)[4], __be16& port) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(to, &v4.sin_addr, sizeof v4.sin_addr);
    port = v4.sin_port;
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(to, &v6.sin6_addr, sizeof v6.sin6_addr);
    port = v6.sin6_port;
    return true;
  }
  return false;
}

struct DiagnosticsRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// The question for the socket whose own address is the peer's and whose remote one is ours; nothing for a
// socket of any other family than IPv4 and IPv6.
std::optional<DiagnosticsRequest> peerSocketRequest(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || local.ss_family != peer.ss_family) {
    return std::nullopt;
  }
  DiagnosticsRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(local.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!fillEnd(peer, message.request.id.idiag_src, message.request.id.idiag_sport) ||
      !fillEnd(local, message.request.id.idiag_dst, message.request.id.idiag_dport)) {
    return std::nullopt;
  }
  return message;
}

// One diagnostics socket for each thread that asks (the listener's): a lookup is then one round trip.
// The listener must never wait on the kernel for long: a reply that does not come is no owner.
int threadDiagnosticsSocket() {
  thread_local const Descriptor diagnostics([] {
    const int created = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    const timeval wait{1, 0};
    if (created >= 0) ::setsockopt(created, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return created;
  }());
  return diagnostics.get();
}

// The owner the kernel's reply with number `sequence` names. A reply left over from an earlier lookup
// (whose receive was interrupted) carries an earlier number.
std::optional<std::string> replyOwner(int diagnostics, std::uint32_t sequence) {
  for (;;) {
    alignas(nlmsghdr) char reply[4096];
    const ssize_t got = ::recv(diagnostics, reply, sizeof reply, 0);
    if (got < 0) return std::nullopt;
    auto length = static_cast<unsigned int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != sequence) continue;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: no such socket
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // A closed socket waiting out its time has no owner any more; the kernel reports uid 0 for it.
      if (found->idiag_state == TCP_TIME_WAIT) return std::nullopt;
      return "uid " + std::to_string(found->idiag_uid);
    }
  }
}

}  // namespace

// The kernel's socket diagnostics look one socket up by its four addresses and report the uid that owns
// it: the peer's socket has our peer's address as its own and ours as its remote one.
std::optional<std::string> loopbackPeerUser(std::uintptr_t socket) {
  auto message = peerSocketRequest(static_cast<int>(socket));
  if (!message) return std::nullopt;
  const int diagnostics = threadDiagnosticsSocket();
  if (diagnostics < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  thread_local std::uint32_t sequence = 0;
  message->header.nlmsg_seq = ++sequence;
  if (::sendto(diagnostics, &*message, sizeof *message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof *message)) {
    return std::nullopt;
  }
  return replyOwner(diagnostics, message->header.nlmsg_seq);
}

void prepareOwnerLookup() {}

std::vector<std::optional<std::string>> loopbackPeerUsers(std::span<const std::uintptr_t> sockets) {
  // The kernel looks each socket up by its addresses: there is no table to share between them.
  std::vector<std::optional<std::string>> users;
  users.reserve(sockets.size());
  for (const std::uintptr_t socket : sockets) users.push_back(loopbackPeerUser(socket));
  return users;
}

}  // namespace quillon::platform

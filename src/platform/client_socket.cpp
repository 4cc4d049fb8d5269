#include "platform/client_socket.hpp"

#include <memory>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/connect_address.hpp"

namespace quillon::platform {

std::expected<ClientSocket, PlainFailure> connectClient(const std::string& host, std::uint16_t port,
                                                          std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return std::unexpected(PlainFailure::NotResolved);
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  std::expected<ClientSocket, PlainFailure> connected = std::unexpected(PlainFailure::CannotConnect);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    connected = connectToAddress(*address, end);
    if (connected || std::chrono::steady_clock::now() >= end) break;
  }
  return connected;
}

}  // namespace quillon::platform

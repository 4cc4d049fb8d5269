// How both systems connect the plain HTTP client, for posix/ and windows/ client_socket.cpp: resolve the
// host, then try each of its addresses in turn within the one limit. `Info` is the system's addrinfo,
// which both systems name and lay out alike, `resolve` and `release` its getaddrinfo and freeaddrinfo;
// `connectOne(address, end)` connects to one address.
#pragma once

#include <memory>
#include <string>

#include "platform/client_socket.hpp"

namespace quillon::platform {

template <class Info, class Resolve, class Release, class ConnectOne>
std::expected<ClientSocket, PlainFailure> connectEach(const std::string& host, std::uint16_t port,
                                                        std::chrono::milliseconds within, const Info& hints,
                                                        Resolve resolve, Release release, ConnectOne connectOne) {
  const auto end = std::chrono::steady_clock::now() + within;
  Info* found = nullptr;
  if (resolve(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return std::unexpected(PlainFailure::NotResolved);
  }
  const std::unique_ptr<Info, Release> addresses(found, release);
  std::expected<ClientSocket, PlainFailure> connected = std::unexpected(PlainFailure::CannotConnect);
  for (const Info* address = found; address != nullptr; address = address->ai_next) {
    connected = connectOne(*address, end);
    if (connected || std::chrono::steady_clock::now() >= end) break;
  }
  return connected;
}

}  // namespace quillon::platform

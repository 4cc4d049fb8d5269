// The one step of connecting the plain HTTP client that differs between the systems, for the shared
// connectClient (platform/client_socket.cpp) and its implementations in posix/ and windows/
// client_socket.cpp: a connection to one resolved address, made by `end`, Nagle's delay off.
#pragma once

#include <chrono>
#include <expected>

#include "platform/client_socket.hpp"

struct addrinfo;  // both systems name their getaddrinfo's result so, and lay it out alike

namespace quillon::platform {

[[nodiscard]] std::expected<ClientSocket, PlainFailure> connectToAddress(const addrinfo& address,
                                                                         std::chrono::steady_clock::time_point end);

}  // namespace quillon::platform

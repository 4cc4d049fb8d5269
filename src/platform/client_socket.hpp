// The outgoing TCP connection of the HTTP client: posix/ and windows/ implement it in
// client_socket.cpp. Blocking sends and receives; a thread that is not the owner may only shut it down
// (shutdownSocket), which ends a send or receive blocked on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http_client.hpp"

namespace quillon::platform {

class ClientSocket {
 public:
  ClientSocket() = default;
  explicit ClientSocket(std::uintptr_t handle) : handle_(handle) {}
  ClientSocket(ClientSocket&& other) noexcept : handle_(other.release()) {}
  ClientSocket& operator=(ClientSocket&& other) noexcept {
    if (this != &other) {
      if (handle_ != kNone) close(handle_);
      handle_ = other.release();
    }
    return *this;
  }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;
  ~ClientSocket() {
    if (handle_ != kNone) close(handle_);
  }

  [[nodiscard]] std::uintptr_t handle() const { return handle_; }
  explicit operator bool() const { return handle_ != kNone; }

  // False when the connection broke or was shut down before all of `bytes` went out.
  [[nodiscard]] bool sendAll(std::string_view bytes);
  // The bytes received, 0 at the end of the connection, below 0 when it broke or was shut down.
  [[nodiscard]] std::ptrdiff_t receiveSome(std::span<char> into);
  // Whether nothing has arrived since the last receive, not even the end of the connection: a look that
  // does not wait.
  [[nodiscard]] bool isQuiet() const;
  // What has arrived, taken without waiting: the bytes received, 0 at the end of the connection, below 0
  // when it broke; nothing when no byte waits.
  [[nodiscard]] std::optional<std::ptrdiff_t> receiveArrived(std::span<char> into);
  // The handle, no longer owned here: for an event loop that takes the connection over.
  [[nodiscard]] std::uintptr_t release() { return std::exchange(handle_, kNone); }

 private:
  static constexpr std::uintptr_t kNone = ~std::uintptr_t{0};
  static void close(std::uintptr_t handle);
  std::uintptr_t handle_ = kNone;
};

// Whether nothing has arrived on a connected socket (its native handle), not even its end: a look that
// does not wait.
[[nodiscard]] bool isQuietSocket(std::uintptr_t handle);

// Connects to `host` (a name, or an address; an IPv6 one without brackets) trying each address it
// resolves to, all within `within`: NotResolved, CannotConnect or TimedOut when it fails. Nagle's delay is
// off: a request goes out whole in one send.
[[nodiscard]] std::expected<ClientSocket, PlainFailure> connectClient(const std::string& host, std::uint16_t port,
                                                                        std::chrono::milliseconds within);

}  // namespace quillon::platform

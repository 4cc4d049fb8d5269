// TLS under the HTTP client, on a connected ClientSocket: posix/ (OpenSSL) and windows/ (Schannel)
// implement it in tls_channel.cpp. The certificate is checked here, by our own call, not left to the TLS
// library's defaults: against the system's trust (Linux: its CA bundle, SSL_CERT_FILE and SSL_CERT_DIR as
// OpenSSL reads them; Windows: the certificate store, revocation checked where it can be) and the host the
// URL names. Blocking, like the socket under it; the watch that ends a query at its limit shuts the socket
// down, which ends a handshake, send or receive blocked on it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/client_socket.hpp"

namespace quillon::platform {

class TlsChannel {
 public:
  // The handshake for `host` (a name or an IP address, without brackets) on `socket`, the one every later
  // call is given. A refused certificate's error begins "the server's TLS certificate was not accepted: ".
  [[nodiscard]] static std::expected<TlsChannel, Error> open(ClientSocket& socket, const std::string& host);

  TlsChannel(TlsChannel&&) noexcept;
  TlsChannel& operator=(TlsChannel&&) noexcept;
  ~TlsChannel();

  // As ClientSocket's, of the decrypted bytes: receiveSome gives 0 at the server's close_notify or the
  // connection's end, below 0 when it broke, was shut down or a record could not be read.
  [[nodiscard]] bool sendAll(ClientSocket& socket, std::string_view bytes);
  [[nodiscard]] std::ptrdiff_t receiveSome(ClientSocket& socket, std::span<char> into);
  // Whether no answer byte has arrived, nor the end: a look that does not wait. Records that hold no
  // application data (a TLS 1.3 session ticket, a key update) are taken in and leave the channel quiet.
  [[nodiscard]] bool isQuiet(ClientSocket& socket);

 private:
  struct State;
  explicit TlsChannel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillon::platform

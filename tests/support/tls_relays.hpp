// TLS for the tests' plain servers, so that every hostile answer they give reaches the client over https
// too, and a proxy that tunnels: both on 127.0.0.1, Linux only (OpenSSL). A relay keeps one upstream
// connection per client connection, so that what a server does to a connection (answers twice, closes it)
// reaches the client on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quillon::testing {

// The certificates of make_certificates.sh (ca/, valid/, otherhost/, expired/, selfsigned/), made once per
// process in a temporary folder, or those in the folder QUILLON_TEST_CERTIFICATES names (the Windows suite's
// prefix trusts that CA). SSL_CERT_FILE then names the test CA, so that this process and the Linux service
// it starts trust it and nothing else.
[[nodiscard]] const std::filesystem::path& testCertificates();

// TLS on 127.0.0.1 before the plain server at `upstreamPort`, with the certificate of the folder `name`.
// TLS 1.3 where the client offers it, with OpenSSL's two session tickets after each handshake.
class TlsFront {
 public:
  explicit TlsFront(std::uint16_t upstreamPort, std::string_view certificate = "valid");
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;
  ~TlsFront();
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port()); }
  // Connections accepted, and of those the handshakes that succeeded.
  [[nodiscard]] int connections() const;
  [[nodiscard]] int handshakes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An http proxy that answers CONNECT to a port of 127.0.0.1 and relays the tunnel; anything else is 405.
class TunnelProxy {
 public:
  TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;
  ~TunnelProxy();
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] int tunnels() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillon::testing

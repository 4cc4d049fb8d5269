#include "support/tls_relays.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include "support/accepting_server.hpp"
#include "support/temp_folder.hpp"

namespace quillon::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct SslDeleter {
  void operator()(SSL* ssl) const noexcept { ::SSL_free(ssl); }
};
struct ContextDeleter {
  void operator()(SSL_CTX* context) const noexcept { ::SSL_CTX_free(context); }
};

bool connectUpstream(tcp::socket& upstream, std::uint16_t port) {
  boost::system::error_code error;
  upstream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  return !error;
}

// Waits for either side; false when the server stops or neither has anything within a long while.
bool awaitEither(int first, int second, AcceptingServer& server, short& firstEvents, short& secondEvents) {
  while (!server.stopped()) {
    std::array<pollfd, 2> watched{{{first, POLLIN, 0}, {second, POLLIN, 0}}};
    if (::poll(watched.data(), watched.size(), 20) > 0) {
      firstEvents = watched[0].revents;
      secondEvents = watched[1].revents;
      return true;
    }
  }
  return false;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Relays plain bytes both ways until either side ends.
void relayPlain(int client, int upstream, AcceptingServer& server) {
  std::array<char, 16 * 1024> buffer;
  short clientEvents = 0;
  short upstreamEvents = 0;
  while (awaitEither(client, upstream, server, clientEvents, upstreamEvents)) {
    for (const auto& [from, to, events] : {std::tuple(client, upstream, clientEvents), std::tuple(upstream, client, upstreamEvents)}) {
      if (events == 0) continue;
      const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
      if (got <= 0 || !sendAll(to, buffer.data(), static_cast<std::size_t>(got))) return;
    }
  }
}

}  // namespace

const std::filesystem::path& testCertificates() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path made;
    if (const char* given = std::getenv("QUILLON_TEST_CERTIFICATES"); given != nullptr && *given != '\0') {
      made = given;
    } else {
      made = std::filesystem::temp_directory_path() / ("quillon-certificates-" + std::to_string(::getpid()));
      std::filesystem::create_directories(made);
      const std::string command = "bash '" QUILLON_TEST_SUPPORT "/make_certificates.sh' '" + made.string() + "'";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("make_certificates.sh failed");
    }
    ::setenv("SSL_CERT_FILE", (made / "ca" / "cert.pem").c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    return made;
  }();
  return folder;
}

struct TlsFront::State {
  std::uint16_t upstreamPort;
  std::unique_ptr<SSL_CTX, ContextDeleter> context;
  std::atomic<int> handshakes{0};
  AcceptingServer server{[this](AcceptingServer::Socket& socket) { serve(socket); }};

  State(std::uint16_t upstream, std::string_view certificate) : upstreamPort(upstream), context(::SSL_CTX_new(::TLS_server_method())) {
    std::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to a socket the client may have closed
    const std::filesystem::path folder = testCertificates() / std::string(certificate);
    if (!context || ::SSL_CTX_use_certificate_chain_file(context.get(), (folder / "cert.pem").c_str()) != 1 ||
        ::SSL_CTX_use_PrivateKey_file(context.get(), (folder / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("the TLS front cannot load " + folder.string());
    }
  }

  void serve(tcp::socket& socket) {
    const int client = socket.native_handle();
    std::unique_ptr<SSL, SslDeleter> ssl(::SSL_new(context.get()));
    ::SSL_set_fd(ssl.get(), client);
    if (::SSL_accept(ssl.get()) != 1) {
      ::ERR_clear_error();
      return;
    }
    ++handshakes;
    tcp::socket upstream(socket.get_executor());
    if (!connectUpstream(upstream, upstreamPort)) return;
    std::array<char, 16 * 1024> buffer;
    short clientEvents = 0;
    short upstreamEvents = 0;
    for (;;) {
      // Records OpenSSL holds already decrypted do not show on the socket.
      if (::SSL_pending(ssl.get()) == 0 &&
          !awaitEither(client, upstream.native_handle(), server, clientEvents, upstreamEvents)) {
        break;
      }
      if (::SSL_pending(ssl.get()) > 0 || clientEvents != 0) {
        const int got = ::SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (got <= 0 || !sendAll(upstream.native_handle(), buffer.data(), static_cast<std::size_t>(got))) break;
        clientEvents = 0;
        continue;
      }
      if (upstreamEvents != 0) {
        const ssize_t got = ::recv(upstream.native_handle(), buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          // The server ended the connection: so does the front, as a TLS server does, with close_notify.
          ::SSL_shutdown(ssl.get());
          break;
        }
        if (::SSL_write(ssl.get(), buffer.data(), static_cast<int>(got)) <= 0) break;
      }
    }
    ::ERR_clear_error();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

TlsFront::TlsFront(std::uint16_t upstreamPort, std::string_view certificate)
    : state_(std::make_unique<State>(upstreamPort, certificate)) {}
TlsFront::~TlsFront() = default;
std::uint16_t TlsFront::port() const { return state_->server.port(); }
int TlsFront::connections() const { return state_->server.accepted(); }
int TlsFront::handshakes() const { return state_->handshakes.load(); }

struct TunnelProxy::State {
  std::atomic<int> tunnels{0};
  AcceptingServer server{[this](AcceptingServer::Socket& socket) { serve(socket); }};

  void serve(tcp::socket& socket) {
    std::string header;
    std::array<char, 4096> buffer;
    while (header.find("\r\n\r\n") == std::string::npos) {
      short events = 0;
      short unused = 0;
      if (!awaitEither(socket.native_handle(), socket.native_handle(), server, events, unused)) return;
      const ssize_t got = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
      if (got <= 0) return;
      header.append(buffer.data(), static_cast<std::size_t>(got));
    }
    const std::string prefix = "CONNECT 127.0.0.1:";
    tcp::socket upstream(socket.get_executor());
    if (!header.starts_with(prefix) || !connectUpstream(upstream, static_cast<std::uint16_t>(std::stoi(header.substr(prefix.size()))))) {
      const std::string refusal = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)sendAll(socket.native_handle(), refusal.data(), refusal.size());
      return;
    }
    ++tunnels;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!sendAll(socket.native_handle(), established.data(), established.size())) return;
    relayPlain(socket.native_handle(), upstream.native_handle(), server);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

TunnelProxy::TunnelProxy() : state_(std::make_unique<State>()) {}
TunnelProxy::~TunnelProxy() = default;
std::uint16_t TunnelProxy::port() const { return state_->server.port(); }
int TunnelProxy::tunnels() const { return state_->tunnels.load(); }

}  // namespace quillon::testing

#include "platform/tls_channel.hpp"

#include <array>
#include <utility>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quillon::platform {

namespace {

struct SslDeleter {
  void operator()(SSL* ssl) const noexcept { ::SSL_free(ssl); }
};

// The records go through our ClientSocket, not OpenSSL's own socket BIO: its sends would raise SIGPIPE
// on a closed connection, and the look before reuse must read what arrived without waiting, which a
// blocking socket's BIO cannot.
struct Transport {
  ClientSocket* socket = nullptr;
  bool looking = false;  // take only what has arrived; "retry" when nothing has
};

int writeRecords(BIO* bio, const char* data, int length) {
  auto& transport = *static_cast<Transport*>(::BIO_get_data(bio));
  ::BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  return transport.socket->sendAll(std::string_view(data, static_cast<std::size_t>(length))) ? length : -1;
}

int readRecords(BIO* bio, char* data, int length) {
  auto& transport = *static_cast<Transport*>(::BIO_get_data(bio));
  ::BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  const std::span<char> into(data, static_cast<std::size_t>(length));
  if (transport.looking) {
    const std::optional<std::ptrdiff_t> got = transport.socket->receiveArrived(into);
    if (!got) {
      ::BIO_set_retry_read(bio);
      return -1;
    }
    return *got < 0 ? -1 : static_cast<int>(*got);
  }
  const std::ptrdiff_t got = transport.socket->receiveSome(into);
  return got < 0 ? -1 : static_cast<int>(got);
}

long controlRecords(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* transportMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillon client socket");
    ::BIO_meth_set_write(made, writeRecords);
    ::BIO_meth_set_read(made, readRecords);
    ::BIO_meth_set_ctrl(made, controlRecords);
    return made;
  }();
  return method;
}

// One context for every connection: the system's trust store read once, as OpenSSL reads it (its CA
// bundle and folder, or SSL_CERT_FILE and SSL_CERT_DIR where they are set).
SSL_CTX* clientContext() {
  static SSL_CTX* const context = [] {
    SSL_CTX* made = ::SSL_CTX_new(::TLS_client_method());
    if (made == nullptr) return made;
    ::SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    ::SSL_CTX_set_default_verify_paths(made);
    ::SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    // Many servers end a connection without close_notify; the framing of the answer decides whether it is
    // whole, as for plain http.
    ::SSL_CTX_set_options(made, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return made;
  }();
  return context;
}

std::string lastSslError() {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return "the connection ended";
  std::array<char, 256> text{};
  ::ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

bool isIpAddress(const std::string& host) {
  std::array<unsigned char, 16> address{};
  return ::inet_pton(AF_INET, host.c_str(), address.data()) == 1 || ::inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

}  // namespace

struct TlsChannel::State {
  Transport transport;
  std::unique_ptr<SSL, SslDeleter> ssl;
};

TlsChannel::TlsChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsChannel::TlsChannel(TlsChannel&&) noexcept = default;
TlsChannel& TlsChannel::operator=(TlsChannel&&) noexcept = default;
TlsChannel::~TlsChannel() = default;

std::expected<TlsChannel, Error> TlsChannel::open(ClientSocket& socket, const std::string& host) {
  SSL_CTX* context = clientContext();
  BIO_METHOD* method = transportMethod();
  if (context == nullptr || method == nullptr) return std::unexpected(makeError("TLS could not be set up: " + lastSslError()));
  auto state = std::make_unique<State>();
  state->transport.socket = &socket;
  state->ssl.reset(::SSL_new(context));
  BIO* bio = state->ssl ? ::BIO_new(method) : nullptr;
  if (bio == nullptr) return std::unexpected(makeError("TLS could not be set up: " + lastSslError()));
  ::BIO_set_data(bio, &state->transport);
  ::BIO_set_init(bio, 1);
  SSL* ssl = state->ssl.get();
  ::SSL_set_bio(ssl, bio, bio);
  // The certificate must name the host the URL names: an IP address among its addresses, a name among its
  // names. The name also goes to the server (SNI), an address does not.
  if (isIpAddress(host)) {
    ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), host.c_str());
  } else {
    ::SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ::SSL_set1_host(ssl, host.c_str());
    ::SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  if (::SSL_connect(ssl) != 1) {
    const long verified = ::SSL_get_verify_result(ssl);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      ::ERR_clear_error();
      return std::unexpected(makeError("the server's TLS certificate was not accepted: no alternative certificate subject "
                                       "name matches target host name '" + host + "'"));
    }
    if (verified != X509_V_OK) {
      ::ERR_clear_error();
      return std::unexpected(makeError(std::string("the server's TLS certificate was not accepted: SSL certificate problem: ") +
                                       ::X509_verify_cert_error_string(verified)));
    }
    return std::unexpected(makeError("the TLS handshake with the server failed: " + lastSslError()));
  }
  return TlsChannel(std::move(state));
}

bool TlsChannel::sendAll(ClientSocket& socket, std::string_view bytes) {
  state_->transport.socket = &socket;
  while (!bytes.empty()) {
    std::size_t written = 0;
    if (::SSL_write_ex(state_->ssl.get(), bytes.data(), bytes.size(), &written) != 1) {
      ::ERR_clear_error();
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

std::ptrdiff_t TlsChannel::receiveSome(ClientSocket& socket, std::span<char> into) {
  state_->transport.socket = &socket;
  std::size_t got = 0;
  if (::SSL_read_ex(state_->ssl.get(), into.data(), into.size(), &got) == 1) return static_cast<std::ptrdiff_t>(got);
  const int reason = ::SSL_get_error(state_->ssl.get(), 0);
  ::ERR_clear_error();
  return reason == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool TlsChannel::isQuiet(ClientSocket& socket) {
  SSL* ssl = state_->ssl.get();
  if (::SSL_pending(ssl) > 0) return false;
  if (socket.isQuiet() && ::SSL_has_pending(ssl) == 0) return true;
  // Records have come: decrypted, they hold either answer bytes or the close, which end the connection's
  // use, or only the protocol's own messages (session tickets, key updates), which OpenSSL takes in.
  state_->transport.socket = &socket;
  state_->transport.looking = true;
  char byte = 0;
  std::size_t got = 0;
  const int read = ::SSL_read_ex(ssl, &byte, 1, &got);
  const int reason = read == 1 ? SSL_ERROR_NONE : ::SSL_get_error(ssl, read);
  state_->transport.looking = false;
  ::ERR_clear_error();
  return reason == SSL_ERROR_WANT_READ;
}

}  // namespace quillon::platform

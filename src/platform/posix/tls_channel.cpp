#include "platform/tls_channel.hpp"

#include <array>
#include <utility>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quillon::platform {

namespace {

// libssl (with libcrypto) is loaded by the first https query, not with the executable: loading both took a
// fifth of the time from the start to the first answer, which every start pays and most installations'
// http:// Kavrano never needs. Each function the channel calls, by its OpenSSL name: one list for the
// pointers and their look-up, so that neither can miss one.
#define QUILLON_SSL_FUNCTIONS(X)                                                                               \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_ctrl) X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_verify) \
  X(SSL_CTX_set_options) X(SSL_new) X(SSL_free) X(SSL_set_bio) X(SSL_get0_param) X(SSL_set_hostflags)           \
  X(SSL_set1_host) X(SSL_ctrl) X(SSL_connect) X(SSL_get_verify_result) X(SSL_write_ex) X(SSL_read_ex)           \
  X(SSL_get_error) X(SSL_pending) X(SSL_has_pending) X(BIO_meth_new) X(BIO_get_new_index)                      \
  X(BIO_meth_set_write) X(BIO_meth_set_read) X(BIO_meth_set_ctrl) X(BIO_new) X(BIO_set_data) X(BIO_get_data)  \
  X(BIO_set_init) X(BIO_set_flags) X(BIO_clear_flags) X(ERR_get_error) X(ERR_clear_error)                     \
  X(ERR_error_string_n) X(X509_verify_cert_error_string) X(X509_VERIFY_PARAM_set1_ip_asc)

class OpenSsl {
 public:
  OpenSsl() {
    library_ = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
      const char* reason = ::dlerror();
      failure_ = std::string("cannot load libssl.so.3: ") + (reason != nullptr ? reason : "unknown");
      return;
    }
#define QUILLON_RESOLVE(name) &&resolve(name, #name)
    if (!(true QUILLON_SSL_FUNCTIONS(QUILLON_RESOLVE))) library_ = nullptr;
#undef QUILLON_RESOLVE
  }
  // Never unloaded: queries may run until the process ends.
  OpenSsl(const OpenSsl&) = delete;
  OpenSsl& operator=(const OpenSsl&) = delete;

  [[nodiscard]] bool loaded() const { return library_ != nullptr; }
  [[nodiscard]] const std::string& failure() const { return failure_; }

#define QUILLON_POINTER(name) decltype(&::name) name = nullptr;
  QUILLON_SSL_FUNCTIONS(QUILLON_POINTER)
#undef QUILLON_POINTER

 private:
  template <class Function>
  bool resolve(Function& function, const char* name) {
    function = reinterpret_cast<Function>(::dlsym(library_, name));
    if (function == nullptr) failure_ = std::string("libssl.so.3 has no ") + name;
    return function != nullptr;
  }

  void* library_ = nullptr;
  std::string failure_;
};
#undef QUILLON_SSL_FUNCTIONS

const OpenSsl& ssl() {
  static const auto* loaded = new OpenSsl();
  return *loaded;
}

struct SslDeleter {
  void operator()(SSL* session) const noexcept { ssl().SSL_free(session); }
};

// The records go through our ClientSocket, not OpenSSL's own socket BIO: its sends would raise SIGPIPE
// on a closed connection, and the look before reuse must read what arrived without waiting, which a
// blocking socket's BIO cannot.
struct Transport {
  ClientSocket* socket = nullptr;
  bool looking = false;  // take only what has arrived; "retry" when nothing has
};

int writeRecords(BIO* bio, const char* data, int length) {
  auto& transport = *static_cast<Transport*>(ssl().BIO_get_data(bio));
  ssl().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  if (length <= 0) return 0;
  return transport.socket->sendAll(std::string_view(data, static_cast<std::size_t>(length))) ? length : -1;
}

int readRecords(BIO* bio, char* data, int length) {
  auto& transport = *static_cast<Transport*>(ssl().BIO_get_data(bio));
  ssl().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  if (length <= 0) return 0;
  const std::span<char> into(data, static_cast<std::size_t>(length));
  if (transport.looking) {
    const std::optional<std::ptrdiff_t> got = transport.socket->receiveArrived(into);
    if (!got) {
      ssl().BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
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
    BIO_METHOD* made = ssl().BIO_meth_new(ssl().BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillon client socket");
    ssl().BIO_meth_set_write(made, writeRecords);
    ssl().BIO_meth_set_read(made, readRecords);
    ssl().BIO_meth_set_ctrl(made, controlRecords);
    return made;
  }();
  return method;
}

// One context for every connection: the system's trust store read once, as OpenSSL reads it (its CA
// bundle and folder, or SSL_CERT_FILE and SSL_CERT_DIR where they are set).
SSL_CTX* clientContext() {
  static SSL_CTX* const context = [] {
    SSL_CTX* made = ssl().SSL_CTX_new(ssl().TLS_client_method());
    if (made == nullptr) return made;
    ssl().SSL_CTX_ctrl(made, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    ssl().SSL_CTX_set_default_verify_paths(made);
    ssl().SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    // Many servers end a connection without close_notify; the framing of the answer decides whether it is
    // whole, as for plain http.
    ssl().SSL_CTX_set_options(made, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return made;
  }();
  return context;
}

std::string lastSslError() {
  const unsigned long code = ssl().ERR_get_error();
  ssl().ERR_clear_error();
  if (code == 0) return "the connection ended";
  std::array<char, 256> text{};
  ssl().ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

bool isIpAddress(const std::string& host) {
  std::array<unsigned char, 16> address{};
  return ::inet_pton(AF_INET, host.c_str(), address.data()) == 1 || ::inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

}  // namespace

struct TlsChannel::State {
  Transport transport;
  std::unique_ptr<SSL, SslDeleter> session;
};

TlsChannel::TlsChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsChannel::TlsChannel(TlsChannel&&) noexcept = default;
TlsChannel& TlsChannel::operator=(TlsChannel&&) noexcept = default;
TlsChannel::~TlsChannel() = default;

std::expected<TlsChannel, Error> TlsChannel::open(ClientSocket& socket, const std::string& host) {
  if (!ssl().loaded()) return std::unexpected(makeError("TLS could not be set up: " + ssl().failure()));
  SSL_CTX* context = clientContext();
  BIO_METHOD* method = transportMethod();
  if (context == nullptr || method == nullptr) return std::unexpected(makeError("TLS could not be set up: " + lastSslError()));
  auto state = std::make_unique<State>();
  state->transport.socket = &socket;
  state->session.reset(ssl().SSL_new(context));
  BIO* bio = state->session ? ssl().BIO_new(method) : nullptr;
  if (bio == nullptr) return std::unexpected(makeError("TLS could not be set up: " + lastSslError()));
  ssl().BIO_set_data(bio, &state->transport);
  ssl().BIO_set_init(bio, 1);
  SSL* session = state->session.get();
  ssl().SSL_set_bio(session, bio, bio);
  // The certificate must name the host the URL names: an IP address among its addresses, a name among its
  // names. The name also goes to the server (SNI), an address does not.
  if (isIpAddress(host)) {
    ssl().X509_VERIFY_PARAM_set1_ip_asc(ssl().SSL_get0_param(session), host.c_str());
  } else {
    ssl().SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ssl().SSL_set1_host(session, host.c_str());
    ssl().SSL_ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
  }
  if (ssl().SSL_connect(session) != 1) {
    const long verified = ssl().SSL_get_verify_result(session);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      ssl().ERR_clear_error();
      return std::unexpected(makeError("the server's TLS certificate was not accepted: no alternative certificate subject "
                                       "name matches target host name '" + host + "'"));
    }
    if (verified != X509_V_OK) {
      ssl().ERR_clear_error();
      return std::unexpected(makeError(std::string("the server's TLS certificate was not accepted: SSL certificate problem: ") +
                                       ssl().X509_verify_cert_error_string(verified)));
    }
    return std::unexpected(makeError("the TLS handshake with the server failed: " + lastSslError()));
  }
  return TlsChannel(std::move(state));
}

bool TlsChannel::sendAll(ClientSocket& socket, std::string_view bytes) {
  state_->transport.socket = &socket;
  while (!bytes.empty()) {
    std::size_t written = 0;
    if (ssl().SSL_write_ex(state_->session.get(), bytes.data(), bytes.size(), &written) != 1) {
      ssl().ERR_clear_error();
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

std::ptrdiff_t TlsChannel::receiveSome(ClientSocket& socket, std::span<char> into) {
  state_->transport.socket = &socket;
  std::size_t got = 0;
  if (ssl().SSL_read_ex(state_->session.get(), into.data(), into.size(), &got) == 1) return static_cast<std::ptrdiff_t>(got);
  const int reason = ssl().SSL_get_error(state_->session.get(), 0);
  ssl().ERR_clear_error();
  return reason == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool TlsChannel::isQuiet(ClientSocket& socket) {
  SSL* session = state_->session.get();
  if (ssl().SSL_pending(session) > 0) return false;
  if (socket.isQuiet() && ssl().SSL_has_pending(session) == 0) return true;
  // Records have come: decrypted, they hold either answer bytes or the close, which end the connection's
  // use, or only the protocol's own messages (session tickets, key updates), which OpenSSL takes in.
  state_->transport.socket = &socket;
  state_->transport.looking = true;
  char byte = 0;
  std::size_t got = 0;
  const int read = ssl().SSL_read_ex(session, &byte, 1, &got);
  const int reason = read == 1 ? SSL_ERROR_NONE : ssl().SSL_get_error(session, read);
  state_->transport.looking = false;
  ssl().ERR_clear_error();
  return reason == SSL_ERROR_WANT_READ;
}

}  // namespace quillon::platform

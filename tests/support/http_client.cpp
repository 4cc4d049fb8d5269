#include "support/http_client.hpp"

#include <mutex>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace quillon::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpConnection::State {
  asio::io_context context;
  tcp::socket socket{context};
  boost::beast::flat_buffer buffer;
  bool connected = false;
};

HttpConnection::HttpConnection(std::uint16_t port, std::string_view host) : state_(std::make_unique<State>()) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  if (error) return;
  state_->socket.connect(tcp::endpoint(address, port), error);
  state_->connected = !error;
}

HttpConnection::~HttpConnection() = default;

bool HttpConnection::connected() const { return state_->connected; }

bool HttpConnection::send(std::string_view bytes) {
  boost::system::error_code error;
  asio::write(state_->socket, asio::buffer(bytes.data(), bytes.size()), error);
  return !error;
}

std::optional<HttpAnswer> HttpConnection::read(bool toHead) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(toHead);
  boost::system::error_code error;
  http::read(state_->socket, state_->buffer, parser, error);
  if (error) return std::nullopt;
  HttpAnswer answer;
  const auto& response = parser.get();
  answer.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers[name] = std::string(field.value());
  }
  answer.body = response.body();
  return answer;
}

bool HttpConnection::closedByPeer() {
  if (state_->buffer.size() > 0) return false;
  char byte = 0;
  boost::system::error_code error;
  const std::size_t got = state_->socket.read_some(asio::buffer(&byte, 1), error);
  return got == 0 && (error == asio::error::eof || error == asio::error::connection_reset);
}

// A shutdown of the socket handle, which a blocked read on another thread sees as the connection's end.
void HttpConnection::cut() {
  boost::system::error_code ignored;
  state_->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void Cutoff::cutAll() {
  const std::lock_guard lock(mutex_);
  cut_ = true;
  for (auto* connection : open_) connection->cut();
}

// Holds a connection in a cutoff for as long as it is used.
class CutoffScope {
 public:
  CutoffScope(Cutoff* cutoff, HttpConnection& connection) : cutoff_(cutoff), connection_(connection) {
    if (!cutoff_) return;
    const std::lock_guard lock(cutoff_->mutex_);
    if (cutoff_->cut_) connection_.cut();
    cutoff_->open_.insert(&connection_);
  }
  CutoffScope(const CutoffScope&) = delete;
  CutoffScope& operator=(const CutoffScope&) = delete;
  ~CutoffScope() {
    if (!cutoff_) return;
    const std::lock_guard lock(cutoff_->mutex_);
    cutoff_->open_.erase(&connection_);
  }

 private:
  Cutoff* cutoff_;
  HttpConnection& connection_;
};

std::optional<HttpAnswer> httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                                      std::string_view headers, std::string_view body, Cutoff* cutoff) {
  HttpConnection connection(port);
  if (!connection.connected()) return std::nullopt;
  const CutoffScope scope(cutoff, connection);
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += headers;
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  if (!connection.send(request)) return std::nullopt;
  return connection.read(method == "HEAD");
}

std::uint16_t freePort() {
  // Below the ports the systems pick for outgoing connections (Linux from 32768 on, Windows from 49152): a
  // port the system chose for us would be among those, and a test beside this one that opens connections by
  // the thousand could take it as a source port before the service binds it. Chosen at random, so that
  // tests side by side rarely try the same one; each is bound once to see that it is free.
  static std::mutex mutex;
  static std::mt19937 choose{std::random_device{}()};
  asio::io_context context;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint16_t port = 0;
    {
      std::lock_guard lock(mutex);
      port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(10000, 32000)(choose));
    }
    boost::system::error_code error;
    tcp::acceptor acceptor(context);
    acceptor.open(tcp::v4(), error);
    if (!error) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
    if (!error) return port;
  }
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

struct TakenPort::State {
  asio::io_context context;
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TakenPort::TakenPort() : state_(std::make_unique<State>()) {}
TakenPort::~TakenPort() = default;
std::uint16_t TakenPort::port() const { return state_->acceptor.local_endpoint().port(); }

}  // namespace quillon::testing

#include "web/front/server.hpp"

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <optional>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace quillon::web {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Large enough for any header a client sends in practice; Beast's own default is 8 KiB.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
constexpr auto kKeepAlivePeriod = std::chrono::minutes(3);
// What one read from a connection may take: Beast's own upper bound for a read.
constexpr std::size_t kReadChunk = 64 * 1024;
// After an answer that left the body unread we stop reading requests, but drain for a moment before
// closing: closing with unread bytes makes the system reset the connection, and the client would lose
// the answer it has not read yet.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// Time limits of one connection. A blocking read or write has no time-out of its own: while a limit is
// armed, the server's watchdog shuts the socket down when it passes, which ends the blocked call with an
// error, and the connection ends.
class ConnectionClock {
 public:
  virtual ~ConnectionClock() = default;
  virtual void arm(std::chrono::milliseconds limit) = 0;
  virtual void disarm() = 0;
  // True once a limit has ended the connection.
  virtual bool expired() const = 0;
  // Waits for the next request to begin; false when the connection stayed idle for `limit`.
  virtual bool awaitRequest(std::chrono::milliseconds limit) = 0;
};

// For a connection without a socket (tests, fuzzing): no limits.
class NoClock final : public ConnectionClock {
 public:
  void arm(std::chrono::milliseconds) override {}
  void disarm() override {}
  bool expired() const override { return false; }
  bool awaitRequest(std::chrono::milliseconds) override { return true; }
};

Limits activeLimits;  // set before listening starts, read-only afterwards

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

Value messageObject(std::string_view message) { return Value{Object{{"message", makeText(std::string(message))}}}; }

// Beast's view of a ByteStream: each call reads into, or writes, the buffers in turn.
class ByteStreamAdapter {
 public:
  explicit ByteStreamAdapter(ByteStream& stream) : stream_(stream) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& error) {
    error = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      const std::size_t got = stream_.read({static_cast<char*>(buffer.data()), buffer.size()});
      if (got == 0) error = asio::error::eof;
      return got;
    }
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code error;
    const std::size_t got = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return got;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error) {
    error = {};
    std::size_t written = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer buffer = *it;
      stream_.write({static_cast<const char*>(buffer.data()), buffer.size()});
      written += buffer.size();
    }
    return written;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code error;
    return write_some(buffers, error);
  }

 private:
  ByteStream& stream_;
};

// A body the client framed wrongly (a bad chunk, a Content-Length among the trailer fields, ...): the
// request is the client's fault, not ours.
bool isMalformed(const boost::beast::error_code& error) {
  static constexpr http::error kMalformed[] = {
      http::error::bad_line_ending,  http::error::bad_field,        http::error::bad_value,
      http::error::bad_content_length, http::error::bad_transfer_encoding, http::error::bad_chunk,
      http::error::bad_chunk_extension, http::error::bad_obs_fold,  http::error::multiple_content_length,
  };
  return std::any_of(std::begin(kMalformed), std::end(kMalformed), [&](http::error kind) { return error == kind; });
}

template <class Stream>
class BeastExchange final : public Exchange {
 public:
  BeastExchange(Stream& socket, boost::beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                ConnectionClock& clock)
      : socket_(socket), buffer_(buffer), parser_(parser), clock_(clock) {
    const auto raw = parser_.get().target();
    std::string_view target(raw.data(), raw.size());
    // The absolute form "http://host:port/check" is routed by its path, as RFC 9112 asks of a server.
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
      const auto pathStart = target.find_first_of("/?", scheme + 3);
      absolutePath_ = pathStart == std::string_view::npos || target[pathStart] == '?' ? "/" : "";
      if (pathStart != std::string_view::npos) absolutePath_ += target.substr(pathStart);
      target = absolutePath_;
    }
    const auto query = target.find('?');
    path_ = std::string(target.substr(0, query));
    if (query != std::string_view::npos) pretty_ = hasParameter(target.substr(query + 1), "pretty");
  }

  std::string header(std::string_view name) const override {
    const auto& fields = parser_.get();
    const auto found = fields.find(boost::beast::string_view(name.data(), name.size()));
    if (found == fields.end()) return {};
    return std::string(found->value());
  }

  std::expected<std::size_t, Error> readBody(std::span<char> out) override {
    if (out.empty()) return 0;
    if (!continueSent_) {
      continueSent_ = true;
      const auto expect = parser_.get()[http::field::expect];
      if (!parser_.is_done() && boost::beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> goOn{http::status::continue_, parser_.get().version()};
        boost::beast::error_code error;
        clock_.arm(activeLimits.write);
        http::write(socket_, goOn, error);
        clock_.disarm();
        if (error) return std::unexpected(makeError("write 100 Continue: " + error.message()));
      }
    }
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      boost::beast::error_code error;
      // One read at a time under the progress limit: a body that stalls ends the upload and the connection.
      clock_.arm(activeLimits.bodyStall);
      try {
        http::read_some(socket_, buffer_, parser_, error);
      } catch (const std::length_error&) {
        // A chunked body's trailer fields are held like header fields, at most 64 KiB each.
        error = http::error::header_limit;
      }
      clock_.disarm();
      if (error == http::error::need_buffer) error = {};
      if (error == http::error::header_limit) {
        failureStatus_ = 431;
        return std::unexpected(makeError("read request body: trailer fields too large"));
      }
      if (isMalformed(error)) failureStatus_ = 400;
      if (error) return std::unexpected(makeError("read request body: " + error.message()));
      const std::size_t got = out.size() - body.size;
      if (got > 0) return got;
    }
    return 0;
  }

  std::expected<void, Error> answer(int status, const Value& value) override {
    return send(status, encodeJson(value, pretty_ ? "  " : "") + "\n", {});
  }

  // The default answers of the server itself.
  void answerError(int status, std::string_view message, std::string_view allow = {}) {
    if (auto sent = send(status, encodeJson(messageObject(message), pretty_ ? "  " : "") + "\n", allow); !sent) {
      platform::writeStandard(platform::StandardStream::Output, "http: " + sent.error().text + "\n");
    }
  }

  const std::string& path() const { return path_; }
  boost::beast::string_view method() const { return parser_.get().method_string(); }
  bool answered() const { return answered_; }
  // The default answer when the handler fails without answering: 500, unless reading the body showed
  // that the request itself was at fault.
  int failureStatus() const { return failureStatus_; }
  // Another request may follow on this connection only if this one was read to its end.
  bool mayContinue() const { return keepAlive_; }

 private:
  // A parameter of that name, with any value or none; names are not percent-decoded, "pretty" needs none.
  static bool hasParameter(std::string_view query, std::string_view name) {
    for (;;) {
      const auto amp = query.find('&');
      const auto pair = query.substr(0, amp);
      if (pair.substr(0, pair.find('=')) == name) return true;
      if (amp == std::string_view::npos) return false;
      query.remove_prefix(amp + 1);
    }
  }

  std::expected<void, Error> send(int status, std::string body, std::string_view allow) {
    if (answered_) return {};
    answered_ = true;
    const auto& request = parser_.get();
    keepAlive_ = request.keep_alive() && parser_.is_done();
    http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
    response.set(http::field::content_type, "application/json; charset=UTF-8");
    if (!allow.empty()) response.set(http::field::allow, boost::beast::string_view(allow.data(), allow.size()));
    if (request.method() != http::verb::head) response.body() = std::move(body);
    response.prepare_payload();
    response.keep_alive(keepAlive_);
    boost::beast::error_code error;
    clock_.arm(activeLimits.write);
    http::write(socket_, response, error);
    clock_.disarm();
    if (error) {
      keepAlive_ = false;
      return std::unexpected(makeError("write answer: " + error.message()));
    }
    return {};
  }

  Stream& socket_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  ConnectionClock& clock_;
  std::string absolutePath_;
  std::string path_;
  bool pretty_ = false;
  int failureStatus_ = 500;
  bool continueSent_ = false;
  bool answered_ = false;
  bool keepAlive_ = false;
};

template <class Stream>
void dispatch(const std::vector<Route>& routes, BeastExchange<Stream>& exchange) {
  std::string allowed;
  for (const auto& route : routes) {
    if (route.path != exchange.path()) continue;
    if (route.method == exchange.method()) {
      auto handled = route.handler(exchange);
      if (!handled && !exchange.answered()) {
        const int status = exchange.failureStatus();
        const auto reason = http::obsolete_reason(static_cast<http::status>(status));
        exchange.answerError(status, std::string_view(reason.data(), reason.size()));
      }
      return;
    }
    if (!allowed.empty()) allowed += ", ";
    allowed += route.method;
  }
  if (allowed.empty()) {
    exchange.answerError(404, "Not Found");
  } else {
    exchange.answerError(405, "Method Not Allowed", allowed);
  }
}

void lingeringClose(tcp::socket& socket) {
  boost::beast::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  const auto handle = static_cast<std::uintptr_t>(socket.native_handle());
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  std::size_t drained = 0;
  char sink[16 * 1024];
  while (drained < kLingerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !platform::waitForInput(handle, left)) break;
    const std::size_t got = socket.read_some(asio::buffer(sink), error);
    if (error) break;  // the client's end of the connection, too
    drained += got;
  }
  socket.close(error);
}

// An answer after which the connection ends, written whatever the request was.
template <class Stream>
void writeClosingAnswer(Stream& stream, http::status status, std::string_view contentType, std::string body) {
  http::response<http::string_body> refusal{status, 11};
  refusal.set(http::field::content_type, boost::beast::string_view(contentType.data(), contentType.size()));
  refusal.set(http::field::connection, "close");
  refusal.body() = std::move(body);
  refusal.prepare_payload();
  boost::beast::error_code error;
  http::write(stream, refusal, error);
}

// What a request gets whose header cannot be read or whose framing is refused, as JSON like every answer;
// the connection ends with it. A client that takes no answer holds the connection no longer than the
// answer limit.
template <class Stream>
void refuseUnreadable(Stream& stream, ConnectionClock& clock, http::status status) {
  const auto reason = http::obsolete_reason(status);
  clock.arm(activeLimits.write);
  writeClosingAnswer(stream, status, "application/json; charset=UTF-8",
                     encodeJson(messageObject(std::string_view(reason.data(), reason.size()))) + "\n");
  clock.disarm();
}

// How a connection ends: the client closed it (or went silent), or we end it and may have left unread
// bytes behind.
enum class Ending { ByClient, ByUs };

// RFC 9112 6.1: a request whose Transfer-Encoding does not end in chunked has no knowable length, and
// codings other than chunked we do not decode. Either way its bytes must never be read as a next request.
std::optional<http::status> framingRefusal(const http::request_parser<http::buffer_body>& parser) {
  const auto& request = parser.get();
  std::vector<std::string> codings;
  const auto [first, last] = request.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view coding = trimBlanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!coding.empty()) codings.push_back(asciiLower(coding));
    }
  }
  if (first == last) return std::nullopt;
  if (codings.empty() || codings.back() != "chunked" || std::count(codings.begin(), codings.end(), "chunked") > 1) {
    return http::status::bad_request;
  }
  if (codings.size() > 1) return http::status::not_implemented;
  return std::nullopt;
}

// The names under which the add-in reaches us.
bool isLoopbackName(std::string_view name) {
  const std::string lower = asciiLower(name);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

// "name" or "name:port" of a Host header or an origin, with IPv6 addresses in brackets.
std::pair<std::string_view, std::optional<std::string_view>> splitHostPort(std::string_view text) {
  const auto colon = text.starts_with('[') ? text.find(':', text.find(']')) : text.rfind(':');
  if (colon == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// "name[:port]" of a Host header or an absolute target: a loopback name, and our port if one is given.
bool isOurHost(std::string_view host, std::uint16_t port) {
  const auto [name, hostPort] = splitHostPort(host);
  const bool portFits = !hostPort || *hostPort == std::to_string(port) || (port == 0 && !hostPort->empty());
  return isLoopbackName(name) && portFits;
}

// An Origin is scheme://host[:port] (RFC 6454), and only a page served from this machine's loopback
// names may have one here: http or https, no user, path or anything else.
bool isLoopbackOrigin(std::string_view origin) {
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string schemeName = asciiLower(origin.substr(0, scheme));
  if (schemeName != "http" && schemeName != "https") return false;
  const std::string_view authority = origin.substr(scheme + 3);
  if (authority.empty() || authority.find_first_of("@/?#") != std::string_view::npos) return false;
  const auto [name, port] = splitHostPort(authority);
  if (port && (port->empty() || port->find_first_not_of("0123456789") != std::string_view::npos)) return false;
  return isLoopbackName(name);
}

// A web page in the user's browser can make it send requests to our port, and by DNS rebinding even as
// the page's own origin. The add-in, a desktop program, names a loopback host and sends no Origin; so a
// foreign Host (or host of an absolute target, which stands for the Host) or any foreign Origin is
// refused before a handler, Kavrano or the configuration is reached. `port` 0 accepts any port (a server
// that is not listening).
std::optional<std::string> foreignCaller(const http::request_parser<http::buffer_body>& parser, std::uint16_t port) {
  const auto& request = parser.get();
  const auto hosts = request.count(http::field::host);
  if (hosts > 0) {
    const auto raw = request[http::field::host];
    const std::string_view host(raw.data(), raw.size());
    if (hosts > 1 || !isOurHost(host, port)) return fmt::format("Unzulässiger Host {}", host);
  }
  const auto rawTarget = request.target();
  const std::string_view target(rawTarget.data(), rawTarget.size());
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    const std::string_view rest = target.substr(scheme + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos || !isOurHost(authority, port)) {
      return fmt::format("Unzulässiger Host {}", authority);
    }
  }
  const auto [first, last] = request.equal_range(http::field::origin);
  for (auto field = first; field != last; ++field) {
    const std::string_view origin(field->value().data(), field->value().size());
    if (!isLoopbackOrigin(origin)) return fmt::format("Unzulässiger Ursprung {}", origin);
  }
  return std::nullopt;
}

// Serves requests one after the other until the connection ends.
template <class Stream>
Ending serveRequests(Stream& stream, const std::vector<Route>& routes, ConnectionClock& clock, std::uint16_t port) {
  // The read buffer lives for the connection: it may already hold the start of the next request. Beast
  // reads only as much as the buffer has room for (at least 512 bytes, at most 64 KiB), so a small buffer
  // would take a body in 512-byte reads, each handed on to the file as a write of its own.
  boost::beast::flat_buffer buffer;
  buffer.reserve(kReadChunk);
  for (bool first = true;; first = false) {
    // A kept connection may idle between requests, but not for ever. The first request has no such grace:
    // its header limit counts from the connection, so that connecting and sending nothing holds a slot
    // for no longer than a header that never ends.
    if (!first && buffer.size() == 0 && !clock.awaitRequest(activeLimits.idle)) return Ending::ByClient;
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    // Read the header only: the handler decides whether the body is wanted at all. The whole header has
    // its one limit, however slowly its bytes arrive.
    boost::beast::error_code error;
    bool tooLarge = false;
    clock.arm(activeLimits.header);
    try {
      http::read_header(stream, buffer, parser, error);
    } catch (const std::length_error&) {
      // Beast's header store holds at most 64 KiB per field and throws beyond that.
      tooLarge = true;
    }
    clock.disarm();
    if (clock.expired() || error == http::error::end_of_stream || error == asio::error::eof ||
        error == asio::error::connection_reset) {
      return Ending::ByClient;
    }
    if (error || tooLarge) {
      const bool overLimit = tooLarge || error == http::error::header_limit;
      refuseUnreadable(stream, clock, overLimit ? http::status::request_header_fields_too_large : http::status::bad_request);
      return Ending::ByUs;
    }
    if (const auto refusal = framingRefusal(parser)) {
      refuseUnreadable(stream, clock, *refusal);
      return Ending::ByUs;
    }
    // RFC 9112 7.2: an HTTP/1.1 request without Host is invalid, and would name no host to be checked.
    if (parser.get().version() >= 11 && parser.get().count(http::field::host) == 0) {
      refuseUnreadable(stream, clock, http::status::bad_request);
      return Ending::ByUs;
    }
    BeastExchange<Stream> exchange(stream, buffer, parser, clock);
    if (const auto refusal = foreignCaller(parser, port)) {
      (void)exchange.answer(403, makeText(*refusal));
    } else {
      dispatch(routes, exchange);
    }
    if (clock.expired()) return Ending::ByClient;
    if (!exchange.mayContinue()) return Ending::ByUs;
  }
}

// Watches the armed limits of every connection and shuts down the sockets whose limit has passed. A
// quarter second of lateness does not matter against limits of many seconds.
class Watchdog {
 public:
  struct Entry {
    std::uintptr_t socket = 0;
    bool armed = false;
    bool fired = false;
    std::chrono::steady_clock::time_point deadline;
  };

  void add(Entry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(&entry);
    if (!started_) {
      started_ = true;
      std::thread([this] { watch(); }).detach();
    }
  }
  // After this the watchdog never touches the socket again, so it may be closed and its handle reused.
  void remove(Entry& entry) {
    std::lock_guard lock(mutex_);
    std::erase(entries_, &entry);
  }
  void arm(Entry& entry, std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    entry.armed = true;
    entry.deadline = std::chrono::steady_clock::now() + limit;
  }
  void disarm(Entry& entry) {
    std::lock_guard lock(mutex_);
    entry.armed = false;
  }
  bool fired(const Entry& entry) {
    std::lock_guard lock(mutex_);
    return entry.fired;
  }

 private:
  void watch() {
    for (;;) {
      std::this_thread::sleep_for(250ms);
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      for (Entry* entry : entries_) {
        if (!entry->armed || now < entry->deadline) continue;
        entry->armed = false;
        entry->fired = true;
        platform::shutdownSocket(entry->socket);
      }
    }
  }

  std::mutex mutex_;
  std::vector<Entry*> entries_;
  bool started_ = false;
};

class SocketClock final : public ConnectionClock {
 public:
  SocketClock(Watchdog& watchdog, tcp::socket& socket) : watchdog_(watchdog) {
    entry_.socket = static_cast<std::uintptr_t>(socket.native_handle());
    watchdog_.add(entry_);
  }
  SocketClock(const SocketClock&) = delete;
  SocketClock& operator=(const SocketClock&) = delete;
  ~SocketClock() override { watchdog_.remove(entry_); }

  void arm(std::chrono::milliseconds limit) override { watchdog_.arm(entry_, limit); }
  void disarm() override { watchdog_.disarm(entry_); }
  bool expired() const override { return watchdog_.fired(entry_); }
  bool awaitRequest(std::chrono::milliseconds limit) override { return platform::waitForInput(entry_.socket, limit); }

 private:
  Watchdog& watchdog_;
  Watchdog::Entry entry_;
};

void serveConnection(tcp::socket socket, const std::vector<Route>& routes, Watchdog& watchdog) noexcept {
  boost::system::error_code unknown;
  const std::uint16_t port = socket.local_endpoint(unknown).port();
  try {
    platform::enableKeepAlive(static_cast<std::uintptr_t>(socket.native_handle()), kKeepAlivePeriod);
    // The clock lets go of the socket before the socket closes: the watchdog must never shut down a handle
    // that another connection has been given meanwhile.
    Ending ending = Ending::ByClient;
    {
      SocketClock clock(watchdog, socket);
      ending = serveRequests(socket, routes, clock, port);
    }
    if (ending == Ending::ByUs) lingeringClose(socket);
  } catch (const std::exception& failure) {
    platform::writeStandard(platform::StandardStream::Error, std::string("http: connection failed: ") + failure.what() + "\n");
  } catch (...) {
    platform::writeStandard(platform::StandardStream::Error, "http: connection failed\n");
  }
}

// Threads that serve connections, kept for the next connection once one ends: making a thread, and
// dropping it again, costs more than answering a small request. A connection never waits for another:
// without an idle thread a new one is made, and idle threads end after a while.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(const std::vector<Route>& routes) : routes_(routes) {}

  void serve(tcp::socket socket) {
    {
      std::lock_guard lock(mutex_);
      // Beyond the bound a connection is told so at once instead of holding a thread and descriptors.
      if (active_ >= activeLimits.connections) {
        refuseBusy(socket);
        return;
      }
      ++active_;
      if (idle_ > handedOver_.size()) {
        handedOver_.push_back(std::move(socket));
        wake_.notify_one();
        return;
      }
    }
    try {
      std::thread([this](tcp::socket first) { work(std::move(first)); }, std::move(socket)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this connection is dropped, the next may fare better.
      std::lock_guard lock(mutex_);
      --active_;
    }
  }

 private:
  static constexpr std::size_t kMostIdle = 64;
  static constexpr auto kIdleTime = std::chrono::seconds(30);

  static void refuseBusy(tcp::socket& socket) {
    // A fresh socket's send buffer takes these few bytes at once; the accept loop never waits here.
    writeClosingAnswer(socket, http::status::service_unavailable, "application/json; charset=UTF-8",
                       encodeJson(messageObject("Service Unavailable")) + "\n");
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  void work(tcp::socket socket) {
    for (;;) {
      serveConnection(std::move(socket), routes_, watchdog_);
      std::unique_lock lock(mutex_);
      --active_;
      if (idle_ >= kMostIdle) return;
      ++idle_;
      wake_.wait_for(lock, kIdleTime, [this] { return !handedOver_.empty(); });
      --idle_;
      if (handedOver_.empty()) return;
      socket = std::move(handedOver_.front());
      handedOver_.pop_front();
    }
  }

  const std::vector<Route>& routes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<tcp::socket> handedOver_;
  std::size_t idle_ = 0;  // threads waiting in work(); more than there are sockets handed over to them
  std::size_t active_ = 0;  // connections handed over or being served
  Watchdog watchdog_;
};

std::string addressText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

struct Server::State {
  asio::io_context context;
  std::vector<Route> routes;
  std::vector<tcp::acceptor> acceptors;
  ConnectionThreads threads{routes};
  // The first listener failure ends serve(); the other accept loops may still be running then.
  std::mutex failureMutex;
  bool failed = false;
  Error failure;
};

Server::Server() : state_(std::make_unique<State>()) {}
Server::~Server() = default;

void Server::setLimits(const Limits& limits) { activeLimits = limits; }

void Server::addRoute(std::string method, std::string path, Handler handler) {
  state_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

std::expected<std::uint16_t, Error> Server::bind(std::uint16_t port) {
  auto open = [&](const asio::ip::address& address, std::uint16_t wanted) -> std::expected<tcp::acceptor, boost::system::error_code> {
    tcp::acceptor acceptor(state_->context);
    const tcp::endpoint endpoint(address, wanted);
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error && !platform::prepareListeningSocket(static_cast<std::uintptr_t>(acceptor.native_handle()))) {
      error = asio::error::invalid_argument;
    }
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(error);
    return acceptor;
  };

  auto v4 = open(asio::ip::address_v4::loopback(), port);
  if (!v4) {
    return std::unexpected(makeError("listen tcp " + addressText(tcp::endpoint(asio::ip::address_v4::loopback(), port)) +
                                     ": " + v4.error().message()));
  }
  const std::uint16_t bound = v4->local_endpoint().port();
  state_->acceptors.push_back(std::move(*v4));

  // [::1] where the machine has IPv6 on loopback; its absence is no failure, a taken port is.
  auto v6 = open(asio::ip::address_v6::loopback(), bound);
  if (v6) {
    state_->acceptors.push_back(std::move(*v6));
  } else if (v6.error() == asio::error::address_in_use || v6.error() == asio::error::access_denied) {
    state_->acceptors.clear();
    return std::unexpected(makeError("listen tcp " + addressText(tcp::endpoint(asio::ip::address_v6::loopback(), bound)) +
                                     ": " + v6.error().message()));
  }
  return bound;
}

void Server::serveStream(ByteStream& stream) const {
  ByteStreamAdapter adapter(stream);
  NoClock clock;
  (void)serveRequests(adapter, state_->routes, clock, 0);
}

std::vector<std::string> Server::addresses() const {
  std::vector<std::string> result;
  for (const auto& acceptor : state_->acceptors) result.push_back(addressText(acceptor.local_endpoint()));
  return result;
}

Error Server::serve() {
  if (state_->acceptors.empty()) return makeError("http: server is not bound");
  State& state = *state_;
  auto acceptLoop = [&state](tcp::acceptor& acceptor) {
    auto backoff = 5ms;
    for (;;) {
      tcp::socket socket(state.context);
      boost::system::error_code error;
      acceptor.accept(socket, error);
      if (!error) {
        backoff = 5ms;
        state.threads.serve(std::move(socket));
        continue;
      }
      // Running out of descriptors or a connection that was gone before we took it: wait and go on.
      if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
          error == asio::error::connection_aborted || error == asio::error::no_memory) {
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      std::lock_guard lock(state.failureMutex);
      if (!state.failed) {
        state.failed = true;
        state.failure = makeError("accept tcp " + addressText(acceptor.local_endpoint()) + ": " + error.message());
      }
      return;
    }
  };
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < state_->acceptors.size(); ++i) {
    others.emplace_back(acceptLoop, std::ref(state_->acceptors[i]));
  }
  acceptLoop(state_->acceptors[0]);
  // The other loops block in accept; nothing waits for them once one listener has failed.
  for (auto& thread : others) thread.detach();
  std::lock_guard lock(state.failureMutex);
  return state.failure;
}

}  // namespace quillon::web

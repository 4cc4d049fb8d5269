#include "platform/http_client.hpp"
#include "platform/loop_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/client_socket.hpp"
#include "platform/on_worker.hpp"
#include "platform/tls_channel.hpp"

namespace quillon::platform {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Kept connections beyond these per server are closed after their answer: as many as the front keeps
// connection threads, so that a burst of concurrent queries finds its connections again.
constexpr std::size_t kKeptPerServer = 64;
// A kept connection idle for longer is closed rather than used: servers and proxies close theirs after a
// minute or so, and one closing just as a query reuses it costs that query a second try.
constexpr auto kIdleLimit = std::chrono::seconds(60);
// How often the idle connections are looked at while there are any: one the server closed is closed here
// too within this, instead of lingering half-closed until the next query to that server.
constexpr auto kIdleLook = std::chrono::seconds(1);
// The answer's header, as Beast holds it; Kavrano's are a few hundred bytes.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The fields of the answer's header, as the front takes them from a request: Kavrano sends a dozen.
constexpr std::size_t kFieldLimit = 100;
// A chunk's size line with its extensions, or the trailer, as they wait to be read whole.
constexpr std::size_t kFramingLimit = 8 * 1024;

std::unexpected<Error> failure(PlainFailure what) { return std::unexpected(makeError(plainFailureText(what))); }

// One connection to a server or a proxy, with TLS over it for an https server.
class Connection {
 public:
  explicit Connection(ClientSocket socket) : socket_(std::move(socket)) {}

  [[nodiscard]] std::expected<void, Error> startTls(const std::string& host) {
    auto opened = TlsChannel::open(socket_, host);
    if (!opened) return std::unexpected(opened.error());
    tls_.emplace(std::move(*opened));
    return {};
  }
  [[nodiscard]] std::uintptr_t handle() const { return socket_.handle(); }
  [[nodiscard]] bool sendAll(std::string_view bytes) { return tls_ ? tls_->sendAll(socket_, bytes) : socket_.sendAll(bytes); }
  [[nodiscard]] std::ptrdiff_t receiveSome(std::span<char> into) {
    return tls_ ? tls_->receiveSome(socket_, into) : socket_.receiveSome(into);
  }
  [[nodiscard]] bool isQuiet() { return tls_ ? tls_->isQuiet(socket_) : socket_.isQuiet(); }

 private:
  ClientSocket socket_;
  std::optional<TlsChannel> tls_;
};

// The connections of answered queries, by the way they reach their server, for the next query to it.
class KeptConnections {
 public:
  // A kept connection on which nothing arrived while it was idle. Bytes that came meanwhile are an answer
  // no query asked for (a server or proxy that answered twice, or a server that restarted and left an
  // answer in the socket): read as the next query's answer, they would put one session's file in another's
  // tenant folder. Such a connection, one the server closed and one idle too long, is closed, not used.
  std::optional<Connection> take(const std::string& route) {
    std::unique_lock lock(mutex_);
    auto found = idle_.find(route);
    while (found != idle_.end() && !found->second.empty()) {
      std::optional<Idle> idle(std::move(found->second.back()));
      found->second.pop_back();
      --count_;
      lock.unlock();
      if (Clock::now() - idle->since < kIdleLimit && idle->connection.isQuiet()) return std::move(idle->connection);
      idle.reset();
      lock.lock();
      found = idle_.find(route);
    }
    return std::nullopt;
  }
  void give(const std::string& route, Connection connection) {
    std::lock_guard lock(mutex_);
    auto& kept = idle_[route];
    if (kept.size() >= kKeptPerServer) return;
    kept.push_back(Idle{std::move(connection), Clock::now()});
    ++count_;
    std::call_once(started_, [this] { thread_ = std::thread([this] { look(); }); });
    if (count_ == 1) changed_.notify_one();
  }
  [[nodiscard]] std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  [[nodiscard]] std::size_t count(const std::string& route) {
    std::lock_guard lock(mutex_);
    const auto found = idle_.find(route);
    return found == idle_.end() ? 0 : found->second.size();
  }

 private:
  struct Idle {
    Connection connection;
    Clock::time_point since;
  };

  // Closes, while there are kept connections, those the server closed or that sent what no query asked
  // for, and those idle past the limit; sleeps while there are none.
  void look() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return count_ > 0; });
      changed_.wait_for(lock, kIdleLook);
      std::vector<Idle> closing;
      const auto now = Clock::now();
      for (auto& [route, kept] : idle_) {
        for (std::size_t i = 0; i < kept.size();) {
          if (now - kept[i].since < kIdleLimit && kept[i].connection.isQuiet()) {
            ++i;
            continue;
          }
          closing.push_back(std::move(kept[i]));
          if (i + 1 != kept.size()) kept[i] = std::move(kept.back());
          kept.pop_back();
          --count_;
        }
      }
      lock.unlock();
      closing.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Idle>> idle_;
  std::size_t count_ = 0;
  std::once_flag started_;
  std::thread thread_;
};

KeptConnections& keptConnections() {
  static auto* kept = new KeptConnections();  // never destroyed: queries may run while the process ends
  return *kept;
}

// The one limit of a query.
class Deadline {
 public:
  explicit Deadline(Clock::time_point end) : end_(end) {}
  [[nodiscard]] std::chrono::milliseconds left() const {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()), std::chrono::milliseconds(0));
  }
  [[nodiscard]] Clock::time_point end() const { return end_; }

 private:
  Clock::time_point end_;
};

// Ends the exchanges whose limit has run out by shutting their sockets down, which ends a send or receive
// blocked on them. wine does not hold a blocking receive to the socket's receive limit (SO_RCVTIMEO), and
// setting that limit before every receive would cost a call into the system each.
// The watched exchanges are spread over shards, each with a lock of its own, by the querying thread: one
// lock for all of them was the hottest lock of the service with many connection threads querying at once.
// The thread wakes for the earliest limit it watches, and otherwise once per its own period; a query
// that begins meanwhile with a limit no earlier than that wake does not wake it, which with the service's
// one limit for every query is every query.
class ExchangeWatch {
 public:
  struct Watched;
  struct Shard {
    std::mutex mutex;
    Watched* first = nullptr;
  };
  // One exchange, watched while it is linked into its shard; it lives on the querying thread's stack.
  struct Watched {
    std::uintptr_t socket = 0;
    Clock::time_point end;
    bool expired = false;  // written by the watch, under the shard's lock
    Watched* previous = nullptr;
    Watched* next = nullptr;
    Shard* shard = nullptr;
  };

  // Watches one exchange for as long as it lives, on every way out of it, an exception's included: the
  // watch thread reads the entry, which lives on the querying thread's stack.
  class Guard {
   public:
    Guard(ExchangeWatch& watch, std::uintptr_t socket, Clock::time_point end) : watch_(watch), watched_{socket, end} {
      watch_.watch(watched_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!unwatched_) (void)watch_.unwatch(watched_);
    }
    // False when the limit ran out and the socket was shut down.
    [[nodiscard]] bool end() {
      unwatched_ = true;
      return watch_.unwatch(watched_);
    }

   private:
    ExchangeWatch& watch_;
    Watched watched_;
    bool unwatched_ = false;
  };

 private:
  void watch(Watched& watched) {
    std::call_once(started_, [this] { thread_ = std::thread([this] { run(); }); });
    Shard& shard = shards_[std::hash<std::thread::id>()(std::this_thread::get_id()) % kShards];
    {
      std::lock_guard lock(shard.mutex);
      watched.shard = &shard;
      watched.next = shard.first;
      if (shard.first != nullptr) shard.first->previous = &watched;
      shard.first = &watched;
    }
    if (watched.end < Clock::time_point(Clock::duration(wake_.load()))) {
      std::lock_guard lock(mutex_);
      changed_.notify_one();
    }
  }
  bool unwatch(Watched& watched) {
    Shard& shard = *watched.shard;
    std::lock_guard lock(shard.mutex);
    (watched.previous != nullptr ? watched.previous->next : shard.first) = watched.next;
    if (watched.next != nullptr) watched.next->previous = watched.previous;
    return !watched.expired;
  }

  static constexpr std::size_t kShards = 16;
  static constexpr auto kPeriod = std::chrono::seconds(30);

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Whoever begins watching during the look below wakes the thread for one more.
      wake_.store(Clock::time_point::min().time_since_epoch().count());
      const auto now = Clock::now();
      auto wake = now + kPeriod;
      for (Shard& shard : shards_) {
        std::lock_guard watching(shard.mutex);
        for (Watched* watched = shard.first; watched != nullptr; watched = watched->next) {
          if (watched->expired) continue;
          if (watched->end <= now) {
            shutdownSocket(watched->socket);
            watched->expired = true;
          } else {
            wake = std::min(wake, watched->end);
          }
        }
      }
      wake_.store(wake.time_since_epoch().count());
      changed_.wait_until(lock, wake);
    }
  }

  std::array<Shard, kShards> shards_;
  std::mutex mutex_;  // the thread's wait
  std::condition_variable changed_;
  std::atomic<Clock::rep> wake_{Clock::time_point::min().time_since_epoch().count()};
  std::once_flag started_;
  std::thread thread_;
};

ExchangeWatch& exchangeWatch() {
  static auto* watch = new ExchangeWatch();  // never destroyed: its thread runs as long as the process
  return *watch;
}

// The host as the resolver takes it: an IPv6 address without its brackets.
std::string addressText(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::uint16_t defaultPort(const HttpTarget& target) { return target.secure ? 443 : 80; }

// host[:port], the port left out where it is the scheme's own.
std::string authorityOf(const HttpTarget& target) {
  std::string text = target.host;
  if (target.port != defaultPort(target)) text.append(1, ':').append(std::to_string(target.port));
  return text;
}

// How a query reaches its server, which is also what a kept connection is kept for.
std::string routeOf(const HttpTarget& target, const std::optional<ProxyServer>& proxy) {
  std::string route = target.secure ? "https://" : "http://";
  route.append(target.host).append(1, ':').append(std::to_string(target.port));
  if (proxy) route.append(" via ").append(proxy->host).append(1, ':').append(std::to_string(proxy->port));
  return route;
}

// The request up to its caller's fields.
std::string requestHead(const HttpTarget& target, const std::optional<ProxyServer>& proxy) {
  std::string text = "GET ";
  // A proxy that carries plain http is asked for the whole URL; through a tunnel the server is asked itself.
  const bool viaProxy = proxy && !target.secure;
  if (viaProxy) text.append("http://").append(authorityOf(target));
  text.append(target.path).append(" HTTP/1.1\r\nHost: ").append(authorityOf(target));
  text.append("\r\nUser-Agent: QuillonAddInSrv\r\n");
  if (viaProxy && !proxy->authorization.empty()) text.append("Proxy-Authorization: ").append(proxy->authorization).append("\r\n");
  return text;
}

// The request in `text`, whose room is used again.
template <class Fields>
void writeRequestText(std::string& text, std::string_view head, const Fields& headers) {
  std::size_t size = head.size() + 2;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  text.clear();
  text.reserve(size);
  text.append(head);
  for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
  text.append("\r\n");
}

std::string requestText(const HttpTarget& target, const std::optional<ProxyServer>& proxy, const HeaderFields& headers) {
  std::string text;
  writeRequestText(text, requestHead(target, proxy), headers);
  return text;
}

struct Exchanged {
  std::expected<HttpGetAnswer, Error> answer;
  // The connection ended before any byte of the answer: on a kept one, the server had closed it meanwhile.
  bool endedBeforeAnswer = false;
  // The connection may carry the next query.
  bool reusable = false;
};

// An answer as the client needs it: its status, its body and how many fields it has. The fields are
// counted, not kept: Beast reads the framing and Connection from them itself, and nothing else of the
// header is used.
class AnswerParser final : public http::basic_parser<false> {
 public:
  explicit AnswerParser(std::size_t maxBody) : maxBody_(maxBody) {}

  int status() const { return status_; }
  std::size_t fieldCount() const { return fields_; }
  std::string& body() { return body_; }

 private:
  using Text = boost::beast::string_view;
  using Failed = boost::beast::error_code;

  void on_request_impl(http::verb, Text, Text, int, Failed&) override {}
  void on_response_impl(int code, Text, int, Failed&) override { status_ = code; }
  void on_field_impl(http::field, Text, Text, Failed&) override { ++fields_; }
  void on_header_impl(Failed&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, Failed&) override {
    if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, maxBody_)));
  }
  std::size_t on_body_impl(Text bytes, Failed&) override {
    body_.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, Text, Failed&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, Text bytes, Failed& failed) override { return on_body_impl(bytes, failed); }
  void on_finish_impl(Failed&) override {}

  std::size_t maxBody_;
  int status_ = 0;
  std::size_t fields_ = 0;
  std::string body_;
};

// Reads one answer to the request just sent.
class AnswerReader {
 public:
  explicit AnswerReader(std::size_t maxBody) : maxBody_(maxBody) { startMessage(); }

  // The outcome, once the bytes received so far complete the answer or cannot be one.
  std::optional<Exchanged> received(std::span<const char> bytes) {
    anyByte_ = true;
    // Mostly the whole answer comes in one receive and is parsed where it lies.
    if (pending_.empty()) return feed({bytes.data(), bytes.size()});
    pending_.append(bytes.data(), bytes.size());
    std::string held;
    held.swap(pending_);
    return feed(held);
  }
  // The connection broke before the answer was whole.
  Exchanged broken() const { return {failure(PlainFailure::ConnectionLost), !anyByte_}; }
  // The connection ended: the end of an answer without a length, or one cut short.
  Exchanged endOfConnection() {
    if (!anyByte_) return {failure(PlainFailure::ConnectionLost), true};
    boost::beast::error_code error;
    parser_->put_eof(error);
    if (!error && parser_->is_done()) return {HttpGetAnswer{parser_->status(), std::move(parser_->body())}};
    if (parser_->is_header_done() && parser_->content_length_remaining()) {
      const std::size_t have = parser_->body().size();
      return {std::unexpected(makeError("the connection ended after " + std::to_string(have) + " of the " +
                                        std::to_string(have + *parser_->content_length_remaining()) +
                                        " bytes the answer announced"))};
    }
    return {failure(parser_->is_header_done() ? PlainFailure::ConnectionLost : PlainFailure::UnreadableAnswer)};
  }

 private:
  void startMessage() {
    fieldsCounted_ = false;
    parser_.emplace(maxBody_);
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(maxBody_);
    parser_->eager(true);
  }

  // Hands the parser what has arrived; an outcome once the answer is complete or cannot be read. What the
  // parser cannot take yet waits in pending_ for the next bytes.
  std::optional<Exchanged> feed(std::string_view rest) {
    while (!rest.empty()) {
      boost::beast::error_code error;
      const std::size_t used = parser_->put(boost::asio::buffer(rest.data(), rest.size()), error);
      rest.remove_prefix(used);
      if (error == http::error::need_more) {
        pending_.assign(rest.data(), rest.size());
        // The header has a limit of its own; after it, what waits unread is a chunk's size line with its
        // extensions, or the trailer, which a few KiB hold: an endless one would take all memory.
        if (parser_->is_header_done() && pending_.size() > kFramingLimit) return Exchanged{failure(PlainFailure::UnreadableAnswer)};
        return std::nullopt;
      }
      if (error == http::error::body_limit) {
        return Exchanged{std::unexpected(makeError("answer larger than " + std::to_string(maxBody_) + " bytes"))};
      }
      if (error) return Exchanged{failure(PlainFailure::UnreadableAnswer)};
      if (!fieldsCounted_ && parser_->is_header_done()) {
        fieldsCounted_ = true;
        if (parser_->fieldCount() > kFieldLimit) return Exchanged{failure(PlainFailure::UnreadableAnswer)};
      }
      if (!parser_->is_done()) continue;
      // An interim answer (100 Continue, 103 Early Hints) precedes the answer itself.
      const int status = parser_->status();
      if (status >= 100 && status < 200 && status != 101) {
        startMessage();
        continue;
      }
      // Anything after the answer was not asked for; after 101 the connection speaks another protocol.
      const bool reusable = parser_->keep_alive() && rest.empty() && status != 101;
      return Exchanged{HttpGetAnswer{status, std::move(parser_->body())}, false, reusable};
    }
    return std::nullopt;
  }

  std::size_t maxBody_;
  std::optional<AnswerParser> parser_;
  std::string pending_;
  bool anyByte_ = false;
  bool fieldsCounted_ = false;
};

Exchanged readAnswer(Connection& connection, std::size_t maxBody) {
  AnswerReader reader(maxBody);
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    const std::ptrdiff_t got = connection.receiveSome(chunk);
    if (got < 0) return reader.broken();
    if (got == 0) return reader.endOfConnection();
    if (auto outcome = reader.received({chunk.data(), static_cast<std::size_t>(got)})) return std::move(*outcome);
  }
}

// One exchange on `connection`, ended by the watch when the limit runs out first.
Exchanged exchangeOn(Connection& connection, const std::string& request, const Deadline& deadline, std::size_t maxBody) {
  ExchangeWatch::Guard watched(exchangeWatch(), connection.handle(), deadline.end());
  Exchanged exchanged = connection.sendAll(request) ? readAnswer(connection, maxBody)
                                                     : Exchanged{failure(PlainFailure::ConnectionLost), true};
  if (!watched.end()) return {failure(PlainFailure::TimedOut)};
  return exchanged;
}

// Asks the proxy for a tunnel to the server; the proxy's answer must end with its header, since the server's
// TLS follows it.
std::expected<void, Error> openTunnel(Connection& connection, const HttpTarget& target, const ProxyServer& proxy) {
  std::string request = "CONNECT " + target.host + ":" + std::to_string(target.port) + " HTTP/1.1\r\nHost: " + target.host +
                        ":" + std::to_string(target.port) + "\r\nUser-Agent: QuillonAddInSrv\r\n";
  if (!proxy.authorization.empty()) request.append("Proxy-Authorization: ").append(proxy.authorization).append("\r\n");
  request.append("\r\n");
  if (!connection.sendAll(request)) return failure(PlainFailure::ConnectionLost);
  std::optional<http::response_parser<http::empty_body>> parser;
  const auto startAnswer = [&parser] {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->skip(true);  // an answer to CONNECT has no body: what follows its header is the tunnel's
  };
  startAnswer();
  std::string pending;
  std::array<char, 4096> chunk;
  for (bool needMore = true;;) {
    if (needMore || pending.empty()) {
      const std::ptrdiff_t got = connection.receiveSome(chunk);
      if (got <= 0) return failure(PlainFailure::ConnectionLost);
      pending.append(chunk.data(), static_cast<std::size_t>(got));
    }
    boost::beast::error_code error;
    const std::size_t used = parser->put(boost::asio::buffer(pending), error);
    pending.erase(0, used);
    needMore = error == http::error::need_more;
    if (needMore) continue;
    if (error) return std::unexpected(makeError("the proxy's answer could not be read"));
    if (!parser->is_done()) continue;
    const int status = parser->get().result_int();
    if (status >= 200) break;
    startAnswer();  // an interim answer before the proxy's own
  }
  const int status = parser->get().result_int();
  if (status > 299) return std::unexpected(makeError("the proxy refused the tunnel to the server: " + std::to_string(status)));
  if (!pending.empty()) return std::unexpected(makeError("the proxy's answer could not be read"));
  return {};
}

// A new connection to the server, straight or through the proxy, with its TLS handshake done for https.
std::expected<Connection, Error> connectTo(const HttpTarget& target, const std::optional<ProxyServer>& proxy,
                                           const Deadline& deadline) {
  const std::string& host = proxy ? proxy->host : target.host;
  auto connected = connectClient(addressText(host), proxy ? proxy->port : target.port, deadline.left());
  if (!connected) return failure(connected.error());
  Connection connection(std::move(*connected));
  if (!target.secure) return connection;
  ExchangeWatch::Guard watched(exchangeWatch(), connection.handle(), deadline.end());
  std::expected<void, Error> opened;
  if (proxy) opened = openTunnel(connection, target, *proxy);
  if (opened) opened = connection.startTls(addressText(target.host));
  if (!watched.end()) return failure(PlainFailure::TimedOut);
  if (!opened) return std::unexpected(opened.error());
  return connection;
}

bool isTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field that goes into the request as it stands: a name of token characters, a value without line breaks
// or other control characters, so that no value can add a field or a request of its own.
template <class Field>
bool isSendableField(const Field& field) {
  return !field.first.empty() && std::all_of(field.first.begin(), field.first.end(), isTokenCharacter) &&
         std::none_of(field.second.begin(), field.second.end(), [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           return (byte < 0x20 && c != '\t') || byte == 0x7f;
         });
}

std::expected<HttpGetAnswer, Error> queryOnce(const HttpTarget& target, const std::optional<ProxyServer>& proxy,
                                              const HeaderFields& headers, std::chrono::milliseconds limit,
                                              std::size_t maxBody) {
  if (!std::all_of(headers.begin(), headers.end(), isSendableField<HeaderFields::value_type>)) {
    return std::unexpected(makeError("a request header holds characters HTTP does not allow there"));
  }
  const Deadline deadline(Clock::now() + limit);
  const std::string route = routeOf(target, proxy);
  const std::string request = requestText(target, proxy, headers);
  std::optional<Connection> connection = keptConnections().take(route);
  const bool kept = connection.has_value();
  if (!kept) {
    auto connected = connectTo(target, proxy, deadline);
    if (!connected) return std::unexpected(connected.error());
    connection.emplace(std::move(*connected));
  }
  Exchanged exchanged = exchangeOn(*connection, request, deadline, maxBody);
  // A kept connection that the server closed just as it was reused; the query is a GET that changes nothing.
  if (kept && exchanged.endedBeforeAnswer && deadline.left().count() > 0) {
    connection.reset();
    auto connected = connectTo(target, proxy, deadline);
    if (!connected) return std::unexpected(connected.error());
    connection.emplace(std::move(*connected));
    exchanged = exchangeOn(*connection, request, deadline, maxBody);
  }
  if (exchanged.answer && exchanged.reusable) keptConnections().give(route, std::move(*connection));
  return std::move(exchanged.answer);
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool isPrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::unexpected<Error> invalidUrl(std::string_view why) { return std::unexpected(makeError("invalid URL: " + std::string(why))); }

}  // namespace

std::expected<HttpTarget, Error> parseHttpUrl(std::string_view url) {
  HttpTarget target;
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return invalidUrl("no scheme");
  std::string scheme(url.substr(0, schemeEnd));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (scheme != "http" && scheme != "https") return std::unexpected(makeError("unsupported protocol scheme \"" + scheme + "\""));
  target.secure = scheme == "https";
  target.port = target.secure ? 443 : 80;
  url.remove_prefix(schemeEnd + 3);
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#"), url.size());
  const std::string_view authority = url.substr(0, authorityEnd);
  std::string_view rest = url.substr(authorityEnd);
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  if (authority.empty()) return invalidUrl("no host");
  if (authority.find('@') != std::string_view::npos) return invalidUrl("credentials in the URL are not sent");
  std::size_t hostEnd = authority.find(':');
  if (authority.front() == '[') {
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return invalidUrl("an IPv6 address without its closing bracket");
    ++hostEnd;
  }
  hostEnd = std::min(hostEnd, authority.size());
  target.host = std::string(authority.substr(0, hostEnd));
  const std::string address = addressText(target.host);
  const bool bracketed = address.size() != target.host.size();
  const bool hostFits = !address.empty() && std::all_of(address.begin(), address.end(), [bracketed](char c) {
    return bracketed ? (std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.') : isHostCharacter(c);
  });
  if (!hostFits) return invalidUrl("the host name holds characters a host name cannot");
  if (hostEnd < authority.size()) {
    const std::string_view port = authority.substr(hostEnd);
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return invalidUrl("the port is not a number from 1 to 65535");
    unsigned value = 0;
    for (const char digit : port.substr(1)) {
      if (digit < '0' || digit > '9') return invalidUrl("the port is not a number from 1 to 65535");
      value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    if (value == 0 || value > 65535) return invalidUrl("the port is not a number from 1 to 65535");
    target.port = static_cast<std::uint16_t>(value);
  }
  target.path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  if (!isPrintableAscii(target.path)) return invalidUrl("the path holds blanks or characters outside printable ASCII");
  return target;
}

std::expected<HttpGetAnswer, Error> clientGet(const HttpTarget& target, const std::optional<ProxyServer>& proxy,
                                              const HeaderFields& headers, std::chrono::milliseconds limit,
                                              std::size_t maxBody) {
  // Memory that cannot be had for one answer fails that query, as an unreadable answer does; every other
  // query and the process go on.
  try {
    return queryOnce(target, proxy, headers, limit, maxBody);
  } catch (const std::bad_alloc&) {
    return failure(PlainFailure::UnreadableAnswer);
  }
}

std::expected<HttpGetAnswer, Error> httpGet(const std::string& url, const HeaderFields& headers,
                                            std::chrono::milliseconds limit, std::size_t maxBody) {
  auto target = parseHttpUrl(url);
  if (!target) return std::unexpected(target.error());
  auto proxy = proxyFor(*target);
  if (!proxy) return std::unexpected(proxy.error());
  return clientGet(*target, *proxy, headers, limit, maxBody);
}

std::size_t keptConnectionCount() { return keptConnections().count(); }

std::size_t keptConnectionCount(std::string_view url) {
  auto target = parseHttpUrl(url);
  return target ? keptConnections().count(routeOf(*target, std::nullopt)) : 0;
}

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One connection of a loop's client, kept between its queries.
struct LoopConnection {
  explicit LoopConnection(asio::io_context& loop) : socket(loop) {}
  tcp::socket socket;
  Clock::time_point idleSince;
  std::array<char, 4096> chunk;  // Kavrano's answers are a few hundred bytes
};

using LoopConnectionPtr = std::shared_ptr<LoopConnection>;

}  // namespace

// A server asked straight over plain http, prepared once for the queries that follow.
struct PreparedTarget {
  HttpTarget target;
  std::string head;   // the request up to its caller's fields
  std::string route;  // what its kept connections are kept for
};

bool sameTarget(const HttpTarget& one, const HttpTarget& other) {
  return one.secure == other.secure && one.port == other.port && one.host == other.host && one.path == other.path;
}

struct LoopClient::State {
  explicit State(asio::io_context& context) : loop(context) {}
  asio::io_context& loop;
  // The last target asked: a check asks the same one again and again.
  std::shared_ptr<const PreparedTarget> prepared;
  std::map<std::string, std::vector<LoopConnectionPtr>, std::less<>> kept;
  std::size_t count = 0;
  // The room of finished queries' requests, for the next: as many as have been under way at once, up to a
  // bound.
  std::vector<std::string> spareRequests;
  static constexpr std::size_t kSpareRequests = 16;

  std::string requestRoom() {
    if (spareRequests.empty()) return {};
    std::string room = std::move(spareRequests.back());
    spareRequests.pop_back();
    return room;
  }
  void giveBack(std::string room) {
    if (spareRequests.size() < kSpareRequests && room.capacity() <= 4096) spareRequests.push_back(std::move(room));
  }

  // A connected socket, watched on the loop from here on; none when the loop cannot take it.
  LoopConnectionPtr adopt(std::uintptr_t handle) {
    auto connection = std::make_shared<LoopConnection>(loop);
    boost::system::error_code error;
    connection->socket.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(handle), error);
    if (error) {
      ClientSocket unowned(handle);  // closes it
      return nullptr;
    }
    if (connection->socket.local_endpoint(error).protocol() != tcp::v4()) {
      const auto released = connection->socket.release(error);
      if (!error) connection->socket.assign(tcp::v6(), released, error);
      if (error) return nullptr;
    }
    return connection;
  }

  LoopConnectionPtr take(const std::string& route) {
    const auto found = kept.find(route);
    while (found != kept.end() && !found->second.empty()) {
      LoopConnectionPtr connection = std::move(found->second.back());
      found->second.pop_back();
      --count;
      boost::system::error_code error;
      connection->socket.cancel(error);  // its watch for the server's close
      // The watch may not have been told yet of what has just arrived.
      const bool quiet = isQuietSocket(static_cast<std::uintptr_t>(connection->socket.native_handle()));
      if (quiet && Clock::now() - connection->idleSince < kIdleLimit) return connection;
      connection->socket.close(error);
    }
    return nullptr;
  }

  // Keeps the connection for the next query; it is closed as soon as its server closes it, or sends
  // what nobody asked for, without a look in rounds.
  void give(const std::string& route, LoopConnectionPtr connection) {
    auto& idle = kept[route];
    if (idle.size() >= kKeptPerServer) return;
    connection->idleSince = Clock::now();
    idle.push_back(connection);
    ++count;
    // A read rather than a wait for input: on Linux each wait changes the socket's epoll registration.
    // The route's list stays where it is in the map for as long as the client lives.
    auto* waiting = &idle;
    connection->socket.async_read_some(asio::buffer(connection->chunk), [this, waiting, connection](boost::system::error_code error, std::size_t) {
      if (error == asio::error::operation_aborted) return;  // taken for a query before anything arrived
      if (const auto at = std::find(waiting->begin(), waiting->end(), connection); at != waiting->end()) {
        waiting->erase(at);
        --count;
        connection->socket.close(error);
        return;
      }
      // A query took it meanwhile: it is shut down, not closed, so that the query's watch still names this
      // socket; the query then fails and tries a new connection rather than read on after bytes nobody
      // asked for.
      connection->socket.shutdown(tcp::socket::shutdown_both, error);
    });
  }

  // A new connection: made on a worker, since resolving and connecting block, then watched on the loop.
  asio::awaitable<std::expected<LoopConnectionPtr, Error>> connect(const HttpTarget& target, Clock::time_point end) {
    const std::string host = addressText(target.host);
    const std::uint16_t port = target.port;
    const auto within = Deadline(end).left();
    // Named, not temporaries of the co_await: GCC 12 moves those out of the frame without their contents.
    auto connecting = [host, port, within]() -> std::expected<std::uintptr_t, PlainFailure> {
      auto socket = connectClient(host, port, within);
      if (!socket) return std::unexpected(socket.error());
      return socket->release();
    };
    std::expected<std::uintptr_t, PlainFailure> unconnected(std::unexpected(PlainFailure::CannotConnect));
    auto connected = co_await onWorker(std::move(connecting), std::move(unconnected));
    if (!connected) co_return failure(connected.error());
    auto connection = adopt(*connected);
    if (connection == nullptr) co_return failure(PlainFailure::CannotConnect);
    co_return connection;
  }

  // One exchange, ended by the watch when the limit runs out first, as on a thread: it shuts the socket
  // down, which ends the read or write under way.
  static asio::awaitable<Exchanged> exchange(const LoopConnectionPtr& connection, const std::string& request, Clock::time_point end,
                                             std::size_t maxBody) {
    ExchangeWatch::Guard watched(exchangeWatch(), static_cast<std::uintptr_t>(connection->socket.native_handle()), end);
    Exchanged exchanged;
    boost::system::error_code error;
    // Mostly the whole request leaves in this one send; the loop sends whatever the socket did not take.
    const std::size_t sent = sendAtOnce(static_cast<std::uintptr_t>(connection->socket.native_handle()), request);
    if (sent < request.size()) {
      co_await asio::async_write(connection->socket, asio::buffer(request.data() + sent, request.size() - sent),
                                 asio::redirect_error(asio::use_awaitable, error));
    }
    if (error) {
      exchanged = {failure(PlainFailure::ConnectionLost), true};
    } else {
      AnswerReader reader(maxBody);
      for (;;) {
        const std::size_t got = co_await connection->socket.async_read_some(
            asio::buffer(connection->chunk), asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::eof) {
          exchanged = reader.endOfConnection();
          break;
        }
        if (error) {
          exchanged = reader.broken();
          break;
        }
        if (auto outcome = reader.received({connection->chunk.data(), got})) {
          exchanged = std::move(*outcome);
          break;
        }
      }
    }
    if (!watched.end()) co_return Exchanged{failure(PlainFailure::TimedOut)};
    co_return exchanged;
  }

  static asio::awaitable<std::expected<HttpGetAnswer, Error>> query(std::shared_ptr<State> state,
                                                                     std::shared_ptr<const PreparedTarget> prepared,
                                                                     const std::string& request, Clock::time_point end,
                                                                     std::size_t maxBody) {
    try {
      const HttpTarget& target = prepared->target;
      const std::string& route = prepared->route;
      LoopConnectionPtr connection = state->take(route);
      const bool kept = connection != nullptr;
      Exchanged exchanged;  // settled below: by the kept connection, or by a new one
      if (kept) exchanged = co_await exchange(connection, request, end, maxBody);
      // A kept connection that the server closed just as it was reused; the query is a GET that changes nothing.
      if (!kept || (exchanged.endedBeforeAnswer && Deadline(end).left().count() > 0)) {
        auto connected = co_await state->connect(target, end);
        if (connected) {
          connection = std::move(*connected);
          exchanged = co_await exchange(connection, request, end, maxBody);
        } else {
          exchanged = Exchanged{std::unexpected(connected.error())};
        }
      }
      if (exchanged.answer && exchanged.reusable) state->give(route, std::move(connection));
      co_return std::move(exchanged.answer);
    } catch (const std::bad_alloc&) {
    }
    co_return failure(PlainFailure::UnreadableAnswer);
  }
};

LoopClient::LoopClient(asio::io_context& loop) : state_(std::make_shared<State>(loop)) {}

LoopClient::~LoopClient() {
  // Queries still under way hold the state; the kept connections go with the loop.
  for (auto& [route, idle] : state_->kept) {
    for (auto& connection : idle) {
      boost::system::error_code ignored;
      connection->socket.close(ignored);
    }
  }
  state_->kept.clear();
}

asio::awaitable<std::expected<HttpGetAnswer, Error>> LoopClient::get(const HttpTarget& target,
                                                                      const std::optional<ProxyServer>& proxy,
                                                                      std::span<const FieldView> headers,
                                                                      std::chrono::milliseconds limit, std::size_t maxBody) {
  if (target.secure || proxy || !std::all_of(headers.begin(), headers.end(), isSendableField<FieldView>)) {
    // TLS and proxies have their own steps, which block: the whole query runs on a worker.
    auto blocking = [target, proxy, fields = HeaderFields(headers.begin(), headers.end()), limit, maxBody] {
      return clientGet(target, proxy, fields, limit, maxBody);
    };
    std::expected<HttpGetAnswer, Error> unasked = failure(PlainFailure::CannotConnect);
    co_return co_await onWorker(std::move(blocking), std::move(unasked));
  }
  if (state_->prepared == nullptr || !sameTarget(state_->prepared->target, target)) {
    state_->prepared = std::make_shared<const PreparedTarget>(
        PreparedTarget{target, requestHead(target, std::nullopt), routeOf(target, std::nullopt)});
  }
  const std::shared_ptr<State> state = state_;  // the client may go while the query waits
  std::string request = state->requestRoom();
  writeRequestText(request, state->prepared->head, headers);
  auto answer = co_await State::query(state, state->prepared, request, Clock::now() + limit, maxBody);
  state->giveBack(std::move(request));
  co_return answer;
}

std::size_t LoopClient::keptCount() const { return state_->count; }

std::string plainFailureText(PlainFailure failure) {
  switch (failure) {
    case PlainFailure::TimedOut: return "the operation timed out";
    case PlainFailure::NotResolved: return "the server name could not be resolved";
    case PlainFailure::CannotConnect: return "the connection to the server failed";
    case PlainFailure::ConnectionLost: return "the connection to the server was reset or ended";
    case PlainFailure::UnreadableAnswer: break;
  }
  return "the server's answer could not be read";
}

}  // namespace quillon::platform

#include "platform/plain_http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/client_socket.hpp"

namespace quillon::platform {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Kept connections beyond these per server are closed after their answer: as many as the front keeps
// connection threads, so that a burst of concurrent queries finds its connections again.
constexpr std::size_t kKeptPerServer = 64;
// The answer's header, as Beast holds it; Kavrano's are a few hundred bytes.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// A chunk's size line with its extensions, or the trailer, as they wait to be read whole.
constexpr std::size_t kFramingLimit = 8 * 1024;

std::unexpected<Error> failure(PlainFailure what) { return std::unexpected(makeError(plainFailureText(what))); }

// The connections of answered queries, by server, for the next query to the same server.
class KeptConnections {
 public:
  // A kept connection to `server` on which nothing arrived while it was idle. Bytes that came meanwhile are
  // an answer no query asked for (a server or proxy that answered twice, or a server that restarted and
  // left an answer in the socket): read as the next query's answer, they would put one session's file in
  // another's tenant folder. Such a connection, and one the server closed, is dropped, not used.
  ClientSocket take(const std::string& server) {
    std::unique_lock lock(mutex_);
    auto found = idle_.find(server);
    while (found != idle_.end() && !found->second.empty()) {
      ClientSocket socket = std::move(found->second.back());
      found->second.pop_back();
      lock.unlock();
      if (socket.isQuiet()) return socket;
      socket = ClientSocket();
      lock.lock();
      found = idle_.find(server);
    }
    return ClientSocket();
  }
  void give(const std::string& server, ClientSocket socket) {
    std::lock_guard lock(mutex_);
    auto& kept = idle_[server];
    if (kept.size() < kKeptPerServer) kept.push_back(std::move(socket));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<ClientSocket>> idle_;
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

std::expected<ClientSocket, PlainFailure> connectTo(const PlainTarget& target, const Deadline& deadline) {
  return connectClient(addressText(target.host), target.port, deadline.left());
}

std::string requestText(const PlainTarget& target, const Headers& headers) {
  std::string text = "GET ";
  text.append(target.path).append(" HTTP/1.1\r\nHost: ").append(target.host);
  if (target.port != 80) text.append(1, ':').append(std::to_string(target.port));
  text.append("\r\nUser-Agent: QuillonAddInSrv\r\n");
  for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
  return text.append("\r\n");
}

struct Exchanged {
  std::expected<HttpGetAnswer, Error> answer;
  // The connection ended before any byte of the answer: on a kept one, the server had closed it meanwhile.
  bool endedBeforeAnswer = false;
  // The connection may carry the next query.
  bool reusable = false;
};

// Reads one answer to the request just sent.
class AnswerReader {
 public:
  AnswerReader(ClientSocket& socket, std::size_t maxBody) : socket_(socket), maxBody_(maxBody) {
    startMessage();
  }

  Exchanged read() {
    std::array<char, 16 * 1024> chunk;
    for (;;) {
      const std::ptrdiff_t got = socket_.receiveSome(chunk);
      if (got < 0) return {failure(PlainFailure::ConnectionLost), !anyByte_};
      if (got == 0) return endOfConnection();
      anyByte_ = true;
      pending_.append(chunk.data(), static_cast<std::size_t>(got));
      if (auto fed = feed(); fed) return std::move(*fed);
    }
  }

 private:
  void startMessage() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(maxBody_);
    parser_->eager(true);
  }

  // Hands the parser what has arrived; an outcome once the answer is complete or cannot be read.
  std::optional<Exchanged> feed() {
    while (!pending_.empty()) {
      boost::beast::error_code error;
      const std::size_t used = parser_->put(boost::asio::buffer(pending_), error);
      pending_.erase(0, used);
      if (error == http::error::need_more) {
        // The header has a limit of its own; after it, what waits unread is a chunk's size line with its
        // extensions, or the trailer, which a few KiB hold: an endless one would take all memory.
        if (parser_->is_header_done() && pending_.size() > kFramingLimit) return Exchanged{failure(PlainFailure::UnreadableAnswer)};
        return std::nullopt;
      }
      if (error == http::error::body_limit) {
        return Exchanged{std::unexpected(makeError("answer larger than " + std::to_string(maxBody_) + " bytes"))};
      }
      if (error) return Exchanged{failure(PlainFailure::UnreadableAnswer)};
      if (!parser_->is_done()) continue;
      // An interim answer (100 Continue, 103 Early Hints) precedes the answer itself.
      const int status = parser_->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        startMessage();
        continue;
      }
      // Anything after the answer was not asked for; after 101 the connection speaks another protocol.
      const bool reusable = parser_->keep_alive() && pending_.empty() && status != 101;
      return Exchanged{HttpGetAnswer{status, parser_->release().body()}, false, reusable};
    }
    return std::nullopt;
  }

  Exchanged endOfConnection() {
    if (!anyByte_) return {failure(PlainFailure::ConnectionLost), true};
    boost::beast::error_code error;
    parser_->put_eof(error);
    if (!error && parser_->is_done()) return {HttpGetAnswer{static_cast<int>(parser_->get().result_int()), parser_->release().body()}};
    if (parser_->is_header_done() && parser_->content_length_remaining()) {
      const std::size_t have = parser_->get().body().size();
      return {std::unexpected(makeError("the connection ended after " + std::to_string(have) + " of the " +
                                        std::to_string(have + *parser_->content_length_remaining()) +
                                        " bytes the answer announced"))};
    }
    return {failure(parser_->is_header_done() ? PlainFailure::ConnectionLost : PlainFailure::UnreadableAnswer)};
  }

  ClientSocket& socket_;
  std::size_t maxBody_;
  std::optional<http::response_parser<http::string_body>> parser_;
  std::string pending_;
  bool anyByte_ = false;
};

// One exchange on `socket`, ended by the watch when the limit runs out first.
Exchanged exchangeOn(ClientSocket& socket, const std::string& request, const Deadline& deadline, std::size_t maxBody) {
  ExchangeWatch::Guard watched(exchangeWatch(), socket.handle(), deadline.end());
  Exchanged exchanged = socket.sendAll(request) ? AnswerReader(socket, maxBody).read()
                                                 : Exchanged{failure(PlainFailure::ConnectionLost), true};
  if (!watched.end()) return {failure(PlainFailure::TimedOut)};
  return exchanged;
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool isPrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::expected<HttpGetAnswer, Error> queryOnce(const PlainTarget& target, const Headers& headers,
                                              std::chrono::milliseconds limit, std::size_t maxBody) {
  const Deadline deadline(Clock::now() + limit);
  const std::string server = target.host + ":" + std::to_string(target.port);
  const std::string request = requestText(target, headers);
  ClientSocket socket = keptConnections().take(server);
  const bool kept = static_cast<bool>(socket);
  if (!kept) {
    auto connected = connectTo(target, deadline);
    if (!connected) return failure(connected.error());
    socket = std::move(*connected);
  }
  Exchanged exchanged = exchangeOn(socket, request, deadline, maxBody);
  // A kept connection that the server closed just as it was reused; the query is a GET that changes nothing.
  if (kept && exchanged.endedBeforeAnswer && deadline.left().count() > 0) {
    auto connected = connectTo(target, deadline);
    if (!connected) return failure(connected.error());
    socket = std::move(*connected);
    exchanged = exchangeOn(socket, request, deadline, maxBody);
  }
  if (exchanged.answer && exchanged.reusable) keptConnections().give(server, std::move(socket));
  return std::move(exchanged.answer);
}

}  // namespace

bool plainlySendable(const PlainTarget& target, const Headers& headers) {
  const std::string address = addressText(target.host);
  const bool bracketed = address.size() != target.host.size();
  const bool hostFits =
      !address.empty() && std::all_of(address.begin(), address.end(), [bracketed](char c) {
        return bracketed ? (std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.') : isHostCharacter(c);
      });
  const auto fieldFits = [](const std::pair<std::string, std::string>& field) {
    return !field.first.empty() && isPrintableAscii(field.first) && field.first.find(':') == std::string::npos &&
           std::all_of(field.second.begin(), field.second.end(), [](char c) { return c == ' ' || (c > ' ' && c < 0x7f); });
  };
  return hostFits && !target.path.empty() && target.path.front() == '/' && isPrintableAscii(target.path) &&
         std::all_of(headers.begin(), headers.end(), fieldFits);
}

std::expected<HttpGetAnswer, Error> plainHttpGet(const PlainTarget& target, const Headers& headers,
                                                 std::chrono::milliseconds limit, std::size_t maxBody) {
  // Memory that cannot be had for one answer fails that query, as an unreadable answer does; every other
  // query and the process go on.
  try {
    return queryOnce(target, headers, limit, maxBody);
  } catch (const std::bad_alloc&) {
    return failure(PlainFailure::UnreadableAnswer);
  }
}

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

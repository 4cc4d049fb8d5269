#include "platform/windows/plain_http.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// Beast (and through it Winsock) before <windows.h>, which would otherwise pull in the old winsock.h.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ws2tcpip.h>

#include "platform/windows/win32.hpp"
#include "platform/windows/winhttp_error.hpp"

#include <winhttp.h>

namespace quillon::platform::win {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Kept connections beyond these per server are closed after their answer.
constexpr std::size_t kKeptPerServer = 64;
// The answer's header, as Beast holds it; Kavrano's are a few hundred bytes.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

struct SocketTraits {
  using Type = SOCKET;
  static Type invalid() noexcept { return INVALID_SOCKET; }
  static void close(Type socket) noexcept { ::closesocket(socket); }
};
using UniqueSocket = Unique<SocketTraits>;

std::unexpected<Error> failure(DWORD winHttpCode) { return std::unexpected(makeError(winHttpErrorText(winHttpCode))); }

// The connections of answered queries, by server, for the next query to the same server.
class KeptConnections {
 public:
  UniqueSocket take(const std::string& server) {
    std::lock_guard lock(mutex_);
    auto found = idle_.find(server);
    if (found == idle_.end() || found->second.empty()) return UniqueSocket();
    UniqueSocket socket = std::move(found->second.back());
    found->second.pop_back();
    return socket;
  }
  void give(const std::string& server, UniqueSocket socket) {
    std::lock_guard lock(mutex_);
    auto& kept = idle_[server];
    if (kept.size() < kKeptPerServer) kept.push_back(std::move(socket));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<UniqueSocket>> idle_;
};

KeptConnections& keptConnections() {
  static auto* kept = new KeptConnections();  // never destroyed: queries may run while the process ends
  return *kept;
}

// The one limit of a query.
class Deadline {
 public:
  explicit Deadline(Clock::time_point end) : end_(end) {}
  [[nodiscard]] DWORD leftMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<std::int64_t>(left, 0, 0x7fffffff));
  }
  [[nodiscard]] Clock::time_point end() const { return end_; }

 private:
  Clock::time_point end_;
};

// Ends the exchanges whose limit has run out by shutting their sockets down, which ends a send or receive
// blocked on them. wine does not hold a blocking receive to the socket's receive limit (SO_RCVTIMEO), and
// setting that limit before every receive would cost a call into the system each. The thread wakes for the
// earliest limit it watches, and otherwise once per its own period; a query that begins meanwhile with a
// limit no earlier than that wake does not wake it, which with the service's one limit for every query is
// every query.
class ExchangeWatch {
 public:
  // Watches `socket` until `unwatch` with the number returned.
  std::uint64_t watch(SOCKET socket, Clock::time_point end) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    const std::uint64_t number = next_++;
    watched_.emplace(number, Watched{socket, end, false});
    if (end < wake_) changed_.notify_one();
    return number;
  }
  // False when the limit ran out and the socket was shut down.
  bool unwatch(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    const auto found = watched_.find(number);
    const bool inTime = !found->second.expired;
    watched_.erase(found);
    return inTime;
  }

 private:
  struct Watched {
    SOCKET socket;
    Clock::time_point end;
    bool expired;
  };
  static constexpr auto kPeriod = std::chrono::seconds(30);

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = Clock::now();
      wake_ = now + kPeriod;
      for (auto& [number, watched] : watched_) {
        if (watched.expired) continue;
        if (watched.end <= now) {
          shutdownSocket(static_cast<std::uintptr_t>(watched.socket));
          watched.expired = true;
        } else {
          wake_ = std::min(wake_, watched.end);
        }
      }
      changed_.wait_until(lock, wake_);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Watched> watched_;
  std::uint64_t next_ = 0;
  Clock::time_point wake_ = Clock::time_point::min();
  std::thread thread_;
};

ExchangeWatch& exchangeWatch() {
  static auto* watch = new ExchangeWatch();  // never destroyed: its thread runs as long as the process
  return *watch;
}

// The host as getaddrinfo takes it: an IPv6 address without its brackets.
std::string addressText(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Connects to one of the addresses, waiting no longer than the limit.
std::expected<UniqueSocket, Error> connectWithin(const addrinfo& address, const Deadline& deadline) {
  UniqueSocket socket(::WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol, nullptr, 0,
                                   WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket) return failure(ERROR_WINHTTP_CANNOT_CONNECT);
  u_long nonBlocking = 1;
  ::ioctlsocket(socket.get(), FIONBIO, &nonBlocking);
  if (::connect(socket.get(), address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    return failure(ERROR_WINHTTP_CANNOT_CONNECT);
  }
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket.get(), &writable);
  FD_SET(socket.get(), &failed);
  const DWORD left = deadline.leftMs();
  timeval wait{static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
  const int ready = ::select(0, nullptr, &writable, &failed, &wait);
  if (ready == 0) return failure(ERROR_WINHTTP_TIMEOUT);
  if (ready < 0 || FD_ISSET(socket.get(), &failed)) return failure(ERROR_WINHTTP_CANNOT_CONNECT);
  nonBlocking = 0;
  ::ioctlsocket(socket.get(), FIONBIO, &nonBlocking);
  // The request goes out whole in one send; nothing of it should wait for an acknowledgement.
  const BOOL noDelay = TRUE;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  return socket;
}

std::expected<UniqueSocket, Error> connectTo(const PlainTarget& target, const Deadline& deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (::getaddrinfo(addressText(target.host).c_str(), std::to_string(target.port).c_str(), &hints, &found) != 0) {
    return failure(ERROR_WINHTTP_NAME_NOT_RESOLVED);
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  std::expected<UniqueSocket, Error> connected = failure(ERROR_WINHTTP_CANNOT_CONNECT);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    connected = connectWithin(*address, deadline);
    if (connected || deadline.leftMs() == 0) break;
  }
  return connected;
}

std::string requestText(const PlainTarget& target, const Headers& headers) {
  std::string text = "GET ";
  text.append(target.path).append(" HTTP/1.1\r\nHost: ").append(target.host);
  if (target.port != 80) text.append(1, ':').append(std::to_string(target.port));
  text.append("\r\nUser-Agent: QuillonAddInSrv\r\n");
  for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
  return text.append("\r\n");
}

bool sendAll(SOCKET socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = ::send(socket, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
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
  AnswerReader(SOCKET socket, std::size_t maxBody) : socket_(socket), maxBody_(maxBody) {
    startMessage();
  }

  Exchanged read() {
    char chunk[16 * 1024];
    for (;;) {
      const int got = ::recv(socket_, chunk, sizeof chunk, 0);
      if (got < 0) return {failure(ERROR_WINHTTP_CONNECTION_ERROR), !anyByte_};
      if (got == 0) return endOfConnection();
      anyByte_ = true;
      pending_.append(chunk, static_cast<std::size_t>(got));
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
      if (error == http::error::need_more) return std::nullopt;
      if (error == http::error::body_limit) {
        return Exchanged{std::unexpected(makeError("answer larger than " + std::to_string(maxBody_) + " bytes"))};
      }
      if (error) return Exchanged{failure(ERROR_WINHTTP_INVALID_SERVER_RESPONSE)};
      if (!parser_->is_done()) continue;
      // An interim answer (100 Continue, 103 Early Hints) precedes the answer itself.
      const int status = parser_->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        startMessage();
        continue;
      }
      const bool reusable = parser_->keep_alive() && pending_.empty();
      return Exchanged{HttpGetAnswer{status, parser_->release().body()}, false, reusable};
    }
    return std::nullopt;
  }

  Exchanged endOfConnection() {
    if (!anyByte_) return {failure(ERROR_WINHTTP_CONNECTION_ERROR), true};
    boost::beast::error_code error;
    parser_->put_eof(error);
    if (!error && parser_->is_done()) return {HttpGetAnswer{static_cast<int>(parser_->get().result_int()), parser_->release().body()}};
    if (parser_->is_header_done() && parser_->content_length_remaining()) {
      const std::size_t have = parser_->get().body().size();
      return {std::unexpected(makeError("the connection ended after " + std::to_string(have) + " of the " +
                                        std::to_string(have + *parser_->content_length_remaining()) +
                                        " bytes the answer announced"))};
    }
    return {failure(parser_->is_header_done() ? ERROR_WINHTTP_CONNECTION_ERROR : ERROR_WINHTTP_INVALID_SERVER_RESPONSE)};
  }

  SOCKET socket_;
  std::size_t maxBody_;
  std::optional<http::response_parser<http::string_body>> parser_;
  std::string pending_;
  bool anyByte_ = false;
};

// One exchange on `socket`, ended by the watch when the limit runs out first.
Exchanged exchangeOn(SOCKET socket, const std::string& request, const Deadline& deadline, std::size_t maxBody) {
  const std::uint64_t watched = exchangeWatch().watch(socket, deadline.end());
  Exchanged exchanged = sendAll(socket, request) ? AnswerReader(socket, maxBody).read()
                                                 : Exchanged{failure(ERROR_WINHTTP_CONNECTION_ERROR), true};
  if (!exchangeWatch().unwatch(watched)) return {failure(ERROR_WINHTTP_TIMEOUT)};
  return exchanged;
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool isPrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

bool machineConnectsDirectly() {
  static const bool direct = [] {
    WINHTTP_PROXY_INFO proxy{};
    if (!::WinHttpGetDefaultProxyConfiguration(&proxy)) return false;
    if (proxy.lpszProxy != nullptr) ::GlobalFree(proxy.lpszProxy);
    if (proxy.lpszProxyBypass != nullptr) ::GlobalFree(proxy.lpszProxyBypass);
    return proxy.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY;
  }();
  return direct;
}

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
  const Deadline deadline(Clock::now() + limit);
  const std::string server = target.host + ":" + std::to_string(target.port);
  const std::string request = requestText(target, headers);
  UniqueSocket socket = keptConnections().take(server);
  const bool kept = static_cast<bool>(socket);
  if (!kept) {
    auto connected = connectTo(target, deadline);
    if (!connected) return std::unexpected(connected.error());
    socket = std::move(*connected);
  }
  Exchanged exchanged = exchangeOn(socket.get(), request, deadline, maxBody);
  // A kept connection that the server closed just as it was reused; the query is a GET that changes nothing.
  if (kept && exchanged.endedBeforeAnswer && deadline.leftMs() > 0) {
    auto connected = connectTo(target, deadline);
    if (!connected) return std::unexpected(connected.error());
    socket = std::move(*connected);
    exchanged = exchangeOn(socket.get(), request, deadline, maxBody);
  }
  if (exchanged.answer && exchanged.reusable) keptConnections().give(server, std::move(socket));
  return std::move(exchanged.answer);
}

}  // namespace quillon::platform::win

// A plain HTTP/1.1 client for tests: raw bytes out, parsed answers in, on one connection to loopback.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillon::testing {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  [[nodiscard]] std::string header(const std::string& lowerCaseName) const {
    const auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::string() : found->second;
  }
};

class HttpConnection;

// Connections another thread can end. A test that kills a service under wine needs it: wine keeps the
// killed process's end of each connection open, so a request waiting on one would wait for ever where
// Windows resets it.
class Cutoff {
 public:
  // Ends every connection taken in, and each one taken in from now on.
  void cutAll();

 private:
  friend class CutoffScope;
  std::mutex mutex_;
  std::set<HttpConnection*> open_;
  bool cut_ = false;
};

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port, std::string_view host = "127.0.0.1");
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  [[nodiscard]] bool connected() const;
  // False once the peer has stopped taking bytes.
  bool send(std::string_view bytes);
  // The next answer, including interim ones such as 100 Continue; nothing on end of stream or error.
  // `toHead` says the request was HEAD, whose answer has no body whatever its headers say.
  [[nodiscard]] std::optional<HttpAnswer> read(bool toHead = false);
  // True when the peer closes the connection without sending anything more.
  [[nodiscard]] bool closedByPeer();
  // Ends the connection both ways; safe while another thread waits on it.
  void cut();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One request with a body of `body` on a new connection; the headers are "Name: value\r\n" lines. With a
// `cutoff`, the connection ends when it cuts.
[[nodiscard]] std::optional<HttpAnswer> httpRequest(std::uint16_t port, std::string_view method,
                                                    std::string_view target, std::string_view headers = {},
                                                    std::string_view body = {}, Cutoff* cutoff = nullptr);

// A port on 127.0.0.1 that was free a moment ago, below the range of the systems' outgoing source ports.
[[nodiscard]] std::uint16_t freePort();

// Holds a port on 127.0.0.1 by listening on it, as another program would.
class TakenPort {
 public:
  TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  ~TakenPort();
  [[nodiscard]] std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillon::testing

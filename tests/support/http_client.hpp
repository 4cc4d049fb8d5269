// A plain HTTP/1.1 client for tests: raw bytes out, parsed answers in, on one connection to loopback.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One request with a body of `body` on a new connection; the headers are "Name: value\r\n" lines.
[[nodiscard]] std::optional<HttpAnswer> httpRequest(std::uint16_t port, std::string_view method,
                                                    std::string_view target, std::string_view headers = {},
                                                    std::string_view body = {});

// A port on 127.0.0.1 that was free a moment ago.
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

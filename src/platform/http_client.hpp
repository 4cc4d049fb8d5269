// The HTTP/1.1 client of the Kavrano queries, for http:// and https:// alike, straight or through a proxy.
// It owns its connections: the framing of every answer, its bounds, the one limit of a query and the look
// before a kept connection is used again are its own, whoever carries the bytes. TLS is a layer under it
// (tls_channel.hpp), the system's own: OpenSSL on Linux, Schannel on Windows. A query on a kept connection
// is one send and, mostly, one receive, with no lock held while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace quillon::platform {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpTarget {
  bool secure = false;  // https
  std::string host;     // as the URL names it: a name, an IPv4 address, or an IPv6 address in brackets
  std::uint16_t port = 80;
  std::string path;  // with the query
};

// An http:// or https:// URL split for the client: a host of letters, digits, dots, hyphens and underscores
// (or an IP address), an optional port from 1 to 65535, then a path of printable ASCII. Credentials in the URL
// are refused: the service sends the session id and nothing else of the caller's.
[[nodiscard]] std::expected<HttpTarget, Error> parseHttpUrl(std::string_view url);

// A proxy between the service and the server, as the system's settings name it.
struct ProxyServer {
  std::string host;  // as for HttpTarget
  std::uint16_t port = 0;
  std::string authorization;  // the Proxy-Authorization value, empty for none
};

// The proxy that carries queries to `target`, from the system's settings (posix/ and windows/
// proxy_setting.cpp): none when the server is reached directly; an error when the setting names a proxy
// the client cannot speak to.
[[nodiscard]] std::expected<std::optional<ProxyServer>, Error> proxyFor(const HttpTarget& target);

// As httpGet. A kept connection that the server closed meanwhile is met by one more try on a fresh
// connection, in what is left of the same limit.
[[nodiscard]] std::expected<HttpGetAnswer, Error> clientGet(const HttpTarget& target, const std::optional<ProxyServer>& proxy,
                                                            const HeaderFields& headers, std::chrono::milliseconds limit,
                                                            std::size_t maxBody);

// What fails, in words an administrator can act on, the same on both systems.
enum class PlainFailure { TimedOut, NotResolved, CannotConnect, ConnectionLost, UnreadableAnswer };
[[nodiscard]] std::string plainFailureText(PlainFailure failure);

// How many connections the client keeps idle for later queries, over all servers: for tests of the bound.
[[nodiscard]] std::size_t keptConnectionCount();
// The same for the server of `url` (its scheme, host and port) asked without a proxy: for a test of one
// server, whatever the connections that earlier tests in the process keep to theirs.
[[nodiscard]] std::size_t keptConnectionCount(std::string_view url);

}  // namespace quillon::platform

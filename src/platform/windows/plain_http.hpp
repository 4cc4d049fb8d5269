// A plain HTTP/1.1 GET over Winsock, for Kavrano's http:// URLs where the machine sets no proxy. A query on
// a kept connection is one send and, mostly, one receive. WinHTTP does the same with about four times the
// calls into the system: it sets the socket's time limits again around every step, looks whether a kept
// connection is still open before it reuses it, and hands every step to a thread of its own. Under wine
// each of those calls is a round trip to the wine server, which all processes share.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace quillon::platform::win {

struct PlainTarget {
  std::string host;  // as the URL names it: a name, an IPv4 address, or an IPv6 address in brackets
  std::uint16_t port = 80;
  std::string path;  // with the query
};

// Whether WinHTTP's machine setting (netsh winhttp) connects directly, without a proxy. Read once, as a
// WinHTTP session reads it when it opens.
[[nodiscard]] bool machineConnectsDirectly();

// Whether the plain client can send this request as it stands: a host of letters, digits, dots and hyphens
// (or an IPv6 address), and a path and headers of printable ASCII, which nothing needs to escape.
[[nodiscard]] bool plainlySendable(const PlainTarget& target, const std::vector<std::pair<std::string, std::string>>& headers);

// As httpGet, with WinHTTP's words for what fails. A kept connection that the server closed meanwhile is
// met by one more try on a fresh connection, in what is left of the same limit.
[[nodiscard]] std::expected<HttpGetAnswer, Error> plainHttpGet(const PlainTarget& target,
                                                               const std::vector<std::pair<std::string, std::string>>& headers,
                                                               std::chrono::milliseconds limit, std::size_t maxBody);

}  // namespace quillon::platform::win

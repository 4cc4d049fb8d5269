// A plain HTTP/1.1 GET, for Kavrano's http:// URLs where nothing stands between the service and the
// server (no proxy). A query on a kept connection is one send and, mostly, one receive, with no lock held
// while it waits. The platform's general clients do more around each query: WinHTTP sets the socket's
// time limits again around every step, looks whether a kept connection is still open before reusing it
// and hands every step to a thread of its own (under wine each of those calls is a round trip to the wine
// server, which all processes share); libcurl takes its shared connection cache's lock several times a
// query, which many connection threads querying at once queue on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace quillon::platform {

struct PlainTarget {
  std::string host;  // as the URL names it: a name, an IPv4 address, or an IPv6 address in brackets
  std::uint16_t port = 80;
  std::string path;  // with the query
};

// Whether the plain client can send this request as it stands: a host of letters, digits, dots and hyphens
// (or an IPv6 address), and a path and headers of printable ASCII, which nothing needs to escape.
[[nodiscard]] bool plainlySendable(const PlainTarget& target, const std::vector<std::pair<std::string, std::string>>& headers);

// As httpGet. A kept connection that the server closed meanwhile is met by one more try on a fresh
// connection, in what is left of the same limit.
[[nodiscard]] std::expected<HttpGetAnswer, Error> plainHttpGet(const PlainTarget& target,
                                                               const std::vector<std::pair<std::string, std::string>>& headers,
                                                               std::chrono::milliseconds limit, std::size_t maxBody);

// What fails, in words an administrator can act on; on Windows WinHTTP's codes for the same failures are
// said in the same words, whichever client made the query.
enum class PlainFailure { TimedOut, NotResolved, CannotConnect, ConnectionLost, UnreadableAnswer };
[[nodiscard]] std::string plainFailureText(PlainFailure failure);

}  // namespace quillon::platform

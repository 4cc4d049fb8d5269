#include "web/front/caller_checks.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quillon::web {

namespace {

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

}  // namespace

// RFC 9112 6.1: a request whose Transfer-Encoding does not end in chunked has no knowable length, and
// codings other than chunked we do not decode. Either way its bytes must never be read as a next request.
std::optional<int> framingRefusal(std::span<const std::string_view> transferEncodings) {
  if (transferEncodings.empty()) return std::nullopt;
  std::vector<std::string> codings;
  for (std::string_view list : transferEncodings) {
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view coding = trimBlanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!coding.empty()) codings.push_back(asciiLower(coding));
    }
  }
  if (codings.empty() || codings.back() != "chunked" || std::count(codings.begin(), codings.end(), "chunked") > 1) {
    return 400;
  }
  if (codings.size() > 1) return 501;
  return std::nullopt;
}

// A web page in the user's browser can make it send requests to our port, and by DNS rebinding even as
// the page's own origin. The add-in, a desktop program, names a loopback host and sends no Origin; so a
// foreign Host (or host of an absolute target, which stands for the Host) or any foreign Origin is
// refused before a handler, Kavrano or the configuration is reached.
std::optional<std::string> foreignCaller(const CallerHeader& header, std::uint16_t port) {
  if (!header.hosts.empty()) {
    const std::string_view host = header.hosts.front();
    if (header.hosts.size() > 1 || !isOurHost(host, port)) return fmt::format("Unzulässiger Host {}", shownPrefix(host));
  }
  const std::string_view target = header.target;
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    const std::string_view rest = target.substr(scheme + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos || !isOurHost(authority, port)) {
      return fmt::format("Unzulässiger Host {}", shownPrefix(authority));
    }
  }
  for (const std::string_view origin : header.origins) {
    if (!isLoopbackOrigin(origin)) return fmt::format("Unzulässiger Ursprung {}", shownPrefix(origin));
  }
  return std::nullopt;
}

}  // namespace quillon::web

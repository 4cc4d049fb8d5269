// What the server decides from a request header alone, before any handler: whether its body has a length
// we can know, and whether the caller is the add-in on this machine rather than a web page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillon::web {

// The status for a request whose Transfer-Encoding fields (each a list) leave its length unknown (400) or
// name a coding we do not decode (501); nothing when the body is framed as we read it.
[[nodiscard]] std::optional<int> framingRefusal(std::span<const std::string_view> transferEncodings);

// What the caller check sees of a request.
struct CallerHeader {
  std::span<const std::string_view> hosts;
  std::string_view target;
  std::span<const std::string_view> origins;
};

// The refusal text (403) for a request that names a host other than ours or comes from a page not served
// from this machine; nothing for the add-in's requests. `port` 0 accepts any port.
[[nodiscard]] std::optional<std::string> foreignCaller(const CallerHeader& header, std::uint16_t port);

}  // namespace quillon::web

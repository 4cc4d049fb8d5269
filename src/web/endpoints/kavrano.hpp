// Talking to the Kavrano REST API: which servers this installation trusts, and the session query both
// endpoints send.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/value.hpp"

namespace quillon::web {

// Whether `baseUrl` names one of the `trusted` base URLs: scheme and host in any case, a default port
// written or not, a trailing "/" ignored. URLs with user names, queries or fragments are never trusted.
[[nodiscard]] bool isTrustedKavranoUrl(std::string_view baseUrl, const std::vector<std::string>& trusted);
// Whether a KavranoUrls entry can match any base URL at all: an http or https URL with a host, without user
// name, query or fragment.
[[nodiscard]] bool isUsableKavranoUrl(std::string_view entry);

struct KavranoAnswer {
  int status = 0;
  std::string body;
};

// The whole exchange with Kavrano, however the server stalls.
inline constexpr std::chrono::milliseconds kSessionQueryLimit = std::chrono::seconds(30);

// GET <baseUrl><apiPath> with the header "KvSessionId", within `limit` for the whole exchange. An error
// names the method and the URL, then the cause: Get "http://host/kvapi/v4/KAV/Info": <cause>.
[[nodiscard]] std::expected<KavranoAnswer, Error> querySession(std::string_view baseUrl, std::string_view sessionId,
                                                               std::string_view apiPath,
                                                               std::chrono::milliseconds limit = kSessionQueryLimit);

// The first JSON value of `body` as an object; the decoder's text when it is none.
[[nodiscard]] std::expected<Value, Error> decodeObject(std::string_view body);

}  // namespace quillon::web

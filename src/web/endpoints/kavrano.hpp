// Talking to the Kavrano REST API: the session query both endpoints send, and the decoding of its answer.
// Which servers may be asked is kavrano_urls.hpp's.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/value.hpp"

namespace quillon::platform {
class LoopClient;
}

namespace quillon::web {

struct KavranoAnswer {
  int status = 0;
  std::string body;
  // The body's first JSON value, or the decoder's error.
  std::expected<Value, Error> record;
};

// The whole exchange with Kavrano, however the server stalls.
inline constexpr std::chrono::milliseconds kSessionQueryLimit = std::chrono::seconds(30);

// GET <baseUrl><apiPath> with the header "KvSessionId", within `limit` for the whole exchange. An error
// names the method and the URL, then the cause: Get "http://host/kvapi/v4/KAV/Info": <cause>.
[[nodiscard]] std::expected<KavranoAnswer, Error> querySession(std::string_view baseUrl, std::string_view sessionId,
                                                               std::string_view apiPath,
                                                               std::chrono::milliseconds limit = kSessionQueryLimit);

// The same query on an event loop's client, with the same answer or error.
[[nodiscard]] boost::asio::awaitable<std::expected<KavranoAnswer, Error>> querySessionOnLoop(
    platform::LoopClient& client, std::string_view baseUrl, std::string_view sessionId, std::string_view apiPath,
    std::chrono::milliseconds limit = kSessionQueryLimit);

// The first JSON value of `body` as an object; the decoder's text when it is none.
[[nodiscard]] std::expected<Value, Error> decodeObject(std::string_view body);
// The same of the answer's record, read already.
[[nodiscard]] std::expected<const Object*, Error> recordObject(const KavranoAnswer& answer);

}  // namespace quillon::web

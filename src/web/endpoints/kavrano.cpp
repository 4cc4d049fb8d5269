#include "web/endpoints/kavrano.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/json_reader.hpp"
#include "platform/platform.hpp"

namespace quillon::web {

namespace {

// A login or information record is a few hundred bytes; anything near this is not Kavrano answering.
constexpr std::size_t kAnswerLimit = 1024 * 1024;

}  // namespace

std::expected<KavranoAnswer, Error> querySession(std::string_view baseUrl, std::string_view sessionId,
                                                 std::string_view apiPath, std::chrono::milliseconds limit) {
  // Plain text concatenation: a base URL ending in "/" gives a double "/", as the add-in would expect.
  const std::string url = std::string(baseUrl) + std::string(apiPath);
  auto fail = [&](const std::string& cause) { return std::unexpected(makeError(fmt::format("Get \"{}\": {}", url, cause))); };
  const auto schemeEnd = url.find("://");
  const std::string scheme = schemeEnd == std::string::npos ? std::string() : asciiLower(url.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") return fail(fmt::format("unsupported protocol scheme \"{}\"", scheme));

  auto answer = platform::httpGet(url, {{"KvSessionId", std::string(sessionId)}}, limit, kAnswerLimit);
  if (!answer) return fail(answer.error().text);
  // A record that breaks off is a cut answer, whatever its framing let through: WinHTTP ends a chunked body
  // whose connection closed early as a whole one, and a body without a length ends wherever the connection
  // does. Read as it came, a cut login record names no tenant, which is the catch-all folder's.
  if (endsInsideJsonValue(answer->body)) {
    return fail(fmt::format("the answer breaks off inside its JSON record after {} bytes", answer->body.size()));
  }
  return KavranoAnswer{answer->status, std::move(answer->body)};
}

std::expected<Value, Error> decodeObject(std::string_view body) {
  auto value = readFirstJsonValue(body);
  if (!value) return std::unexpected(value.error());
  if (value->object() == nullptr) {
    return std::unexpected(makeError(fmt::format("cannot decode a JSON {} into an object", kindName(*value))));
  }
  return value;
}

}  // namespace quillon::web

#include "web/endpoints/kavrano.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/json_reader.hpp"
#include "platform/loop_client.hpp"
#include "platform/platform.hpp"

namespace quillon::web {

namespace {

// A login or information record is a few hundred bytes; anything near this is not Kavrano answering.
constexpr std::size_t kAnswerLimit = 1024 * 1024;

}  // namespace

namespace {

// What is asked, settled before anything is sent: the URL, and that its scheme is one the client speaks.
std::expected<std::string, Error> sessionUrl(std::string_view baseUrl, std::string_view apiPath) {
  // Plain text concatenation: a base URL ending in "/" gives a double "/", as the add-in would expect.
  std::string url = std::string(baseUrl) + std::string(apiPath);
  const auto schemeEnd = url.find("://");
  const std::string scheme = schemeEnd == std::string::npos ? std::string() : asciiLower(url.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(makeError(fmt::format("Get \"{}\": unsupported protocol scheme \"{}\"", url, scheme)));
  }
  return url;
}

std::expected<KavranoAnswer, Error> sessionAnswer(const std::string& url, std::expected<platform::HttpGetAnswer, Error> answer) {
  auto fail = [&](const std::string& cause) { return std::unexpected(makeError(fmt::format("Get \"{}\": {}", url, cause))); };
  if (!answer) return fail(answer.error().text);
  // A record that breaks off is a cut answer, whatever its framing let through: WinHTTP ends a chunked body
  // whose connection closed early as a whole one, and a body without a length ends wherever the connection
  // does. Read as it came, a cut login record names no tenant, which is the catch-all folder's.
  FirstJsonValue record = readFirstJsonValueWhole(answer->body);
  if (record.brokenOff) {
    return fail(fmt::format("the answer breaks off inside its JSON record after {} bytes", answer->body.size()));
  }
  return KavranoAnswer{answer->status, std::move(answer->body), std::move(record.value)};
}

}  // namespace

std::expected<KavranoAnswer, Error> querySession(std::string_view baseUrl, std::string_view sessionId,
                                                 std::string_view apiPath, std::chrono::milliseconds limit) {
  auto url = sessionUrl(baseUrl, apiPath);
  if (!url) return std::unexpected(url.error());
  return sessionAnswer(*url, platform::httpGet(*url, {{"KvSessionId", std::string(sessionId)}}, limit, kAnswerLimit));
}

namespace {

// A URL the loop's thread asked lately, with its target. A check asks the same URL again and again, and
// reading it anew each time cost more than the rest of the query's preparation. URLs that cannot be asked
// are not kept: their error is told each time. A query holds its entry, which a newer URL may push out
// meanwhile.
struct AskedUrl {
  std::string baseUrl;
  std::string apiPath;
  std::string url;
  platform::HttpTarget target;
};

constexpr std::size_t kAskedUrls = 4;  // a machine's Kavrano URLs are one or two, each with its two paths

std::expected<std::shared_ptr<const AskedUrl>, Error> askedUrl(std::string_view baseUrl, std::string_view apiPath) {
  thread_local std::array<std::shared_ptr<const AskedUrl>, kAskedUrls> asked;
  thread_local std::size_t next = 0;
  for (const auto& entry : asked) {
    if (entry && entry->baseUrl == baseUrl && entry->apiPath == apiPath) return entry;
  }
  auto url = sessionUrl(baseUrl, apiPath);
  if (!url) return std::unexpected(url.error());
  auto target = platform::parseHttpUrl(*url);
  if (!target) return std::unexpected(makeError(fmt::format("Get \"{}\": {}", *url, target.error().text)));
  auto& entry = asked[next];
  next = (next + 1) % asked.size();
  entry = std::make_shared<const AskedUrl>(AskedUrl{std::string(baseUrl), std::string(apiPath), std::move(*url), std::move(*target)});
  return entry;
}

}  // namespace

boost::asio::awaitable<std::expected<KavranoAnswer, Error>> querySessionOnLoop(platform::LoopClient& client,
                                                                               std::string_view baseUrl,
                                                                               std::string_view sessionId,
                                                                               std::string_view apiPath,
                                                                               std::chrono::milliseconds limit) {
  const auto asked = askedUrl(baseUrl, apiPath);
  if (!asked) co_return std::unexpected(asked.error());
  const auto proxy = platform::proxyFor((*asked)->target);
  if (!proxy) co_return std::unexpected(makeError(fmt::format("Get \"{}\": {}", (*asked)->url, proxy.error().text)));
  const platform::FieldView fields[] = {{"KvSessionId", sessionId}};
  co_return sessionAnswer((*asked)->url, co_await client.get((*asked)->target, *proxy, fields, limit, kAnswerLimit));
}

namespace {

std::expected<const Object*, Error> objectOf(const std::expected<Value, Error>& value) {
  if (!value) return std::unexpected(value.error());
  if (value->object() == nullptr) {
    return std::unexpected(makeError(fmt::format("cannot decode a JSON {} into an object", kindName(*value))));
  }
  return value->object();
}

}  // namespace

std::expected<Value, Error> decodeObject(std::string_view body) {
  auto value = readFirstJsonValue(body);
  if (auto object = objectOf(value); !object) return std::unexpected(object.error());
  return value;
}

std::expected<const Object*, Error> recordObject(const KavranoAnswer& answer) { return objectOf(answer.record); }

}  // namespace quillon::web

#include "web/endpoints/kavrano.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "config/readers.hpp"
#include "platform/platform.hpp"

namespace quillon::web {

namespace {

// A login or information record is a few hundred bytes; anything near this is not Kavrano answering.
constexpr std::size_t kAnswerLimit = 1024 * 1024;

std::optional<std::string> normalizedBase(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return std::nullopt;
  const std::string scheme = asciiLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo() || parsed->has_query() ||
      parsed->has_fragment()) {
    return std::nullopt;
  }
  std::string port(parsed->port());
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  std::string path(parsed->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string result = scheme;
  result += "://";
  result += asciiLower(parsed->encoded_host());
  if (!port.empty()) {
    result += ':';
    result += port;
  }
  result += path;
  return result;
}

}  // namespace

bool isTrustedKavranoUrl(std::string_view baseUrl, const std::vector<std::string>& trusted) {
  const auto wanted = normalizedBase(baseUrl);
  if (!wanted) return false;
  return std::any_of(trusted.begin(), trusted.end(), [&](const std::string& entry) { return normalizedBase(entry) == wanted; });
}

bool isUsableKavranoUrl(std::string_view entry) { return normalizedBase(entry).has_value(); }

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
  if (config::endsInsideJsonValue(answer->body)) {
    return fail(fmt::format("the answer breaks off inside its JSON record after {} bytes", answer->body.size()));
  }
  return KavranoAnswer{answer->status, std::move(answer->body)};
}

std::expected<Value, Error> decodeObject(std::string_view body) {
  auto value = config::readFirstJsonValue(body);
  if (!value) return std::unexpected(value.error());
  if (value->object() == nullptr) {
    return std::unexpected(makeError(fmt::format("cannot decode a JSON {} into an object", kindName(*value))));
  }
  return value;
}

}  // namespace quillon::web

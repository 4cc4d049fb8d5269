#include "platform/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace quillon::platform {

namespace {

// The variables libcurl heeds, found in one pass over the environment: a check asks for them on every
// query, and each getenv would walk the whole environment again. As getenv, the first of a name counts.
struct ProxyVariables {
  enum Name { HttpProxy, HttpsProxy, HttpsProxyUpper, AllProxy, AllProxyUpper, NoProxy, NoProxyUpper, Count };
  std::array<const char*, Count> values{};
  const char* operator[](Name name) const { return values[name]; }
};

ProxyVariables readProxyVariables() {
  static constexpr std::array<std::string_view, ProxyVariables::Count> kNames = {
      "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  ProxyVariables found;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    const auto match = [&found, text](ProxyVariables::Name name) {
      const std::string_view wanted = kNames[name];
      if (found.values[name] == nullptr && std::strncmp(text, wanted.data(), wanted.size()) == 0 && text[wanted.size()] == '=') {
        found.values[name] = text + wanted.size() + 1;
      }
    };
    switch (text[0]) {  // most variables are passed over at their first letter
      case 'h': match(ProxyVariables::HttpProxy); match(ProxyVariables::HttpsProxy); break;
      case 'H': match(ProxyVariables::HttpsProxyUpper); break;
      case 'a': match(ProxyVariables::AllProxy); break;
      case 'A': match(ProxyVariables::AllProxyUpper); break;
      case 'n': match(ProxyVariables::NoProxy); break;
      case 'N': match(ProxyVariables::NoProxyUpper); break;
      default: break;
    }
  }
  return found;
}

// The variables as the thread last found them, while the environment holds the same entries: setenv,
// unsetenv and putenv change, add or remove an entry's pointer, so a same list of pointers is a same
// environment. (Only a string given to putenv and written to afterwards would change unseen; the service
// gives none.)
ProxyVariables proxyVariables() {
  thread_local std::vector<const char*> seen;
  thread_local ProxyVariables found;
  std::size_t count = 0;
  bool same = true;
  for (char** entry = environ; entry != nullptr && entry[count] != nullptr; ++count) {
    same = same && count < seen.size() && seen[count] == entry[count];
  }
  if (same && count == seen.size()) return found;
  if (count > 0) seen.assign(environ, environ + count);
  else seen.clear();
  found = readProxyVariables();
  return found;
}

// For http:// only the lower-case name (a CGI program's HTTP_PROXY would come from its caller's "Proxy:"
// header), for https:// either.
const char* proxyVariable(const ProxyVariables& variables, const HttpTarget& target) {
  const auto valueOf = [&variables](ProxyVariables::Name name) -> const char* {
    const char* value = variables[name];
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  const char* value = target.secure ? (valueOf(ProxyVariables::HttpsProxy) != nullptr ? valueOf(ProxyVariables::HttpsProxy)
                                                                                      : valueOf(ProxyVariables::HttpsProxyUpper))
                                    : valueOf(ProxyVariables::HttpProxy);
  if (value == nullptr) value = valueOf(ProxyVariables::AllProxy);
  if (value == nullptr) value = valueOf(ProxyVariables::AllProxyUpper);
  return value;
}

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return result;
}

// no_proxy: "*", or names and addresses separated by commas (and blanks); a name also covers the names
// below it, with or without a leading dot.
bool bypassesProxy(const ProxyVariables& variables, const HttpTarget& target) {
  const char* list = variables[ProxyVariables::NoProxy];
  if (list == nullptr || *list == '\0') list = variables[ProxyVariables::NoProxyUpper];
  if (list == nullptr) return false;
  std::string host = lower(target.host);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string_view rest(list);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find_first_of(", "), rest.size());
    std::string entry = lower(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (entry == "*") return true;
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry || (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::string percentDecoded(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
      result += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      result += text[i];
    }
  }
  return result;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string result;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t have = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) group = group << 8 | (j < have ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j) result += j <= have ? kDigits[(group >> (18 - 6 * j)) & 0x3f] : '=';
  }
  return result;
}

}  // namespace

std::expected<std::optional<ProxyServer>, Error> proxyFor(const HttpTarget& target) {
  const ProxyVariables variables = proxyVariables();
  const char* setting = proxyVariable(variables, target);
  if (setting == nullptr || bypassesProxy(variables, target)) return std::nullopt;
  std::string_view url(setting);
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string_view::npos) {
    const std::string scheme = lower(url.substr(0, schemeEnd));
    // A TLS or SOCKS proxy needs a client of its own; saying so beats sending the query around it.
    // The setting is not repeated: it may hold the proxy's password.
    if (scheme != "http") return std::unexpected(makeError("the configured proxy is a " + scheme + ":// proxy; only http:// proxies are supported"));
    url.remove_prefix(schemeEnd + 3);
  }
  url = url.substr(0, std::min(url.find('/'), url.size()));
  ProxyServer proxy;
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) {
    proxy.authorization = "Basic " + base64(percentDecoded(url.substr(0, at)));
    url.remove_prefix(at + 1);
  }
  // As libcurl: a proxy named without a port listens on 1080.
  auto parsed = parseHttpUrl("http://" + std::string(url) + (url.find(':', url.starts_with('[') ? url.find(']') : 0) ==
                                                                         std::string_view::npos ? ":1080" : ""));
  if (!parsed) return std::unexpected(makeError("the proxy setting " + std::string(url) + " cannot be used: " + parsed.error().text));
  proxy.host = parsed->host;
  proxy.port = parsed->port;
  return proxy;
}

}  // namespace quillon::platform

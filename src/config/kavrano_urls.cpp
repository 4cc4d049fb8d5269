#include "config/kavrano_urls.hpp"

#include <algorithm>
#include <optional>

#include <boost/url/parse.hpp>

#include "base/text.hpp"

namespace quillon::config {

namespace {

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

TrustedKavranoUrls::TrustedKavranoUrls(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    if (auto base = normalizedBase(entry)) bases_.push_back(std::move(*base));
  }
}

bool TrustedKavranoUrls::trusts(std::string_view baseUrl) const {
  if (bases_.empty()) return false;
  // The add-in mostly names its server just as it is configured: a URL already in the one form is trusted
  // without being parsed again (the form of a URL in that form is itself).
  if (std::find(bases_.begin(), bases_.end(), baseUrl) != bases_.end()) return true;
  const auto wanted = normalizedBase(baseUrl);
  return wanted && std::find(bases_.begin(), bases_.end(), *wanted) != bases_.end();
}

bool isUsableKavranoUrl(std::string_view entry) { return normalizedBase(entry).has_value(); }

}  // namespace quillon::config

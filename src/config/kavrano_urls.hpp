// Which Kavrano servers this installation trusts: the KavranoUrls allow-list, and how a request's base URL
// is matched against it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon::config {

// The KavranoUrls allow-list, its entries brought into one form when the settings are read, so that a
// request compares its own base URL only.
class TrustedKavranoUrls {
 public:
  TrustedKavranoUrls() = default;
  explicit TrustedKavranoUrls(const std::vector<std::string>& entries);
  // Whether `baseUrl` names one of the entries: scheme and host in any case, a default port written or
  // not, a trailing "/" ignored. URLs with user names, queries or fragments are never trusted.
  [[nodiscard]] bool trusts(std::string_view baseUrl) const;

 private:
  std::vector<std::string> bases_;  // the usable entries, in their one form
};
// Whether a KavranoUrls entry can match any base URL at all: an http or https URL with a host, without user
// name, query or fragment.
[[nodiscard]] bool isUsableKavranoUrl(std::string_view entry);

}  // namespace quillon::config

// Which Kavrano servers this installation trusts: the KavranoUrls allow-list, and how a request's base URL
// is matched against it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon::config {

// Whether `baseUrl` names one of the `trusted` base URLs: scheme and host in any case, a default port
// written or not, a trailing "/" ignored. URLs with user names, queries or fragments are never trusted.
[[nodiscard]] bool isTrustedKavranoUrl(std::string_view baseUrl, const std::vector<std::string>& trusted);
// Whether a KavranoUrls entry can match any base URL at all: an http or https URL with a host, without user
// name, query or fragment.
[[nodiscard]] bool isUsableKavranoUrl(std::string_view entry);

}  // namespace quillon::config

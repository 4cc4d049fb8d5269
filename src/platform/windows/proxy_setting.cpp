#include "platform/http_client.hpp"

#include <algorithm>
#include <cwctype>

#include "platform/windows/win32.hpp"

#include <winhttp.h>

namespace quillon::platform {

namespace {

// WinHTTP's machine setting (netsh winhttp set proxy), read once, as a WinHTTP session reads it when it
// opens: the proxy list ("host:port", or "http=host:port;https=host:port") and the names that bypass it.
struct MachineProxy {
  std::wstring proxies;
  std::wstring bypass;
};

const MachineProxy& machineProxy() {
  static const MachineProxy setting = [] {
    MachineProxy read;
    WINHTTP_PROXY_INFO proxy{};
    if (!::WinHttpGetDefaultProxyConfiguration(&proxy)) return read;
    if (proxy.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxy.lpszProxy != nullptr) read.proxies = proxy.lpszProxy;
    if (proxy.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxy.lpszProxyBypass != nullptr) read.bypass = proxy.lpszProxyBypass;
    if (proxy.lpszProxy != nullptr) ::GlobalFree(proxy.lpszProxy);
    if (proxy.lpszProxyBypass != nullptr) ::GlobalFree(proxy.lpszProxyBypass);
    return read;
  }();
  return setting;
}

std::vector<std::wstring> entriesOf(const std::wstring& list) {
  std::vector<std::wstring> entries;
  std::wstring entry;
  for (const wchar_t c : list + L";") {
    if (c == L';' || std::iswspace(c) != 0) {
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
    } else {
      entry += static_cast<wchar_t>(std::towlower(c));
    }
  }
  return entries;
}

// WinHTTP's wildcard match: '*' stands for any run of characters.
bool matches(std::wstring_view pattern, std::wstring_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == L'*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (matches(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && matches(pattern.substr(1), text.substr(1));
}

// "<local>" covers names without a dot; the other entries are names or addresses, wildcards allowed.
bool bypassesProxy(const HttpTarget& target, const std::wstring& bypass) {
  std::wstring host = win::widen(target.host);
  std::transform(host.begin(), host.end(), host.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  for (const std::wstring& entry : entriesOf(bypass)) {
    if (entry == L"<local>" && host.find(L'.') == std::wstring::npos && host.front() != L'[') return true;
    if (matches(entry, host) || matches(entry, host + L":" + std::to_wstring(target.port))) return true;
  }
  return false;
}

}  // namespace

std::expected<std::optional<ProxyServer>, Error> proxyFor(const HttpTarget& target) {
  const MachineProxy& setting = machineProxy();
  if (setting.proxies.empty() || bypassesProxy(target, setting.bypass)) return std::nullopt;
  const std::wstring scheme = target.secure ? L"https=" : L"http=";
  std::wstring chosen;
  for (const std::wstring& entry : entriesOf(setting.proxies)) {
    if (entry.starts_with(scheme)) {
      chosen = entry.substr(scheme.size());
      break;
    }
    if (chosen.empty() && entry.find(L'=') == std::wstring::npos) chosen = entry;
  }
  if (chosen.empty()) return std::nullopt;
  if (chosen.starts_with(L"http://")) chosen.erase(0, 7);
  if (const std::size_t slash = chosen.find(L'/'); slash != std::wstring::npos) chosen.erase(slash);
  // As WinHTTP: a proxy named without a port listens on 80.
  const std::size_t bracket = chosen.starts_with(L"[") ? chosen.find(L']') : 0;
  if (chosen.find(L':', bracket == std::wstring::npos ? 0 : bracket) == std::wstring::npos) chosen += L":80";
  auto parsed = parseHttpUrl("http://" + win::narrow(chosen));
  if (!parsed) return std::unexpected(makeError("the machine's proxy setting " + win::narrow(chosen) + " cannot be used: " + parsed.error().text));
  return ProxyServer{parsed->host, parsed->port, {}};
}

}  // namespace quillon::platform

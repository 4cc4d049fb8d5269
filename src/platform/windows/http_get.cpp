#include "platform/platform.hpp"

#include <algorithm>

#include "platform/windows/win32.hpp"

#include <winhttp.h>

namespace quillon::platform {

namespace {

struct InternetHandleTraits {  // WinHttpOpen, WinHttpConnect and WinHttpOpenRequest return null on failure
  using Type = HINTERNET;
  static Type invalid() noexcept { return nullptr; }
  static void close(Type handle) noexcept { ::WinHttpCloseHandle(handle); }
};
using UniqueInternet = win::Unique<InternetHandleTraits>;

std::string winHttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "the connection to the server failed";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection to the server was reset or ended";
    case ERROR_WINHTTP_INVALID_URL: return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL scheme is not supported";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate was rejected";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer could not be read";
    default: return win::systemErrorText(code) + " (WinHTTP error " + std::to_string(code) + ")";
  }
}

std::unexpected<Error> lastError() { return std::unexpected(makeError(winHttpErrorText(::GetLastError()))); }

// WinHTTP has time-outs per step, not per request: each step gets what is left of the one limit.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : end_(std::chrono::steady_clock::now() + limit) {}
  int remainingMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(1, left.count()));
  }
  bool passed() const { return std::chrono::steady_clock::now() >= end_; }
  void applyTo(HINTERNET handle) const {
    const int left = remainingMs();
    ::WinHttpSetTimeouts(handle, left, left, left, left);
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace

std::expected<HttpGetAnswer, Error> httpGet(const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::chrono::milliseconds limit, std::size_t maxBody) {
  const Deadline deadline(limit);
  std::wstring wideUrl = win::widen(url);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts)) return lastError();
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // The default proxy is the one administrators set for the machine (netsh winhttp).
  UniqueInternet session(::WinHttpOpen(L"QuillonAddInSrv", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return lastError();
  deadline.applyTo(session.get());
  UniqueInternet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return lastError();
  const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  UniqueInternet request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
  if (!request) return lastError();
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);

  std::wstring headerText;
  for (const auto& [name, value] : headers) headerText += win::widen(name) + L": " + win::widen(value) + L"\r\n";
  deadline.applyTo(request.get());
  if (!::WinHttpSendRequest(request.get(), headerText.c_str(), static_cast<DWORD>(headerText.size()),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return lastError();
  }
  deadline.applyTo(request.get());
  if (!::WinHttpReceiveResponse(request.get(), nullptr)) return lastError();

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return lastError();
  }

  HttpGetAnswer answer{static_cast<int>(status), {}};
  char buffer[16 * 1024];
  for (;;) {
    if (deadline.passed()) return std::unexpected(makeError(winHttpErrorText(ERROR_WINHTTP_TIMEOUT)));
    deadline.applyTo(request.get());
    DWORD got = 0;
    if (!::WinHttpReadData(request.get(), buffer, sizeof buffer, &got)) return lastError();
    if (got == 0) break;
    if (answer.body.size() + got > maxBody) {
      return std::unexpected(makeError("answer larger than " + std::to_string(maxBody) + " bytes"));
    }
    answer.body.append(buffer, got);
  }
  return answer;
}

}  // namespace quillon::platform

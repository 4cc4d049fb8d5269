#include "platform/platform.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <optional>

#include "platform/plain_http.hpp"
#include "platform/windows/win32.hpp"
#include "platform/windows/winhttp_error.hpp"

#include <winhttp.h>

namespace quillon::platform {

namespace {

struct InternetHandleTraits {  // WinHttpOpen, WinHttpConnect and WinHttpOpenRequest return null on failure
  using Type = HINTERNET;
  static Type invalid() noexcept { return nullptr; }
  static void close(Type handle) noexcept { ::WinHttpCloseHandle(handle); }
};
using UniqueInternet = win::Unique<InternetHandleTraits>;

// One request in flight. WinHTTP's callback runs on its own threads and may still arrive after the caller
// has given up on the request, until the handle-closing notice; so the record is shared, and whoever of the
// two lets go last frees it.
struct Call {
  win::UniqueHandle progressed{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::atomic<int> holders{2};
  // Written by the callback before it signals `progressed`, read by the caller after the wait.
  DWORD error = 0;
  DWORD bytesRead = 0;
  std::atomic<DWORD> certificateFlags{0};
  // WinHTTP may still write into a pending read's buffer until the handle is closed, after the caller has
  // given up on the request, so the buffer lives as long as the record.
  std::string buffer = std::string(16 * 1024, '\0');

  static void release(Call* call) {
    if (call->holders.fetch_sub(1) == 1) delete call;
  }
};

void CALLBACK onProgress(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
  auto* call = reinterpret_cast<Call*>(context);
  if (call == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (information != nullptr) call->certificateFlags |= *static_cast<DWORD*>(information);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      call->error = 0;
      ::SetEvent(call->progressed.get());
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      call->error = 0;
      call->bytesRead = length;
      ::SetEvent(call->progressed.get());
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      call->error = static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError;
      ::SetEvent(call->progressed.get());
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      Call::release(call);
      break;
    default:
      break;
  }
}

constexpr DWORD kNotifications = WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SENDREQUEST_COMPLETE |
                                 WINHTTP_CALLBACK_FLAG_HEADERS_AVAILABLE | WINHTTP_CALLBACK_FLAG_READ_COMPLETE |
                                 WINHTTP_CALLBACK_FLAG_REQUEST_ERROR | WINHTTP_CALLBACK_FLAG_HANDLES;

// One asynchronous session for the process: WinHTTP keeps the connections of a session alive and reuses
// them for later requests to the same server. It holds no cookies or credentials of ours: every request
// switches both off. Nothing closes it; it lives as long as the process.
HINTERNET sharedSession() {
  static const HINTERNET session = [] {
    // The default proxy is the one administrators set for the machine (netsh winhttp).
    HINTERNET opened = ::WinHttpOpen(L"QuillonAddInSrv", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (opened != nullptr) ::WinHttpSetStatusCallback(opened, onProgress, kNotifications, 0);
    return opened;
  }();
  return session;
}

// The one limit of a query, enforced here rather than by WinHTTP, whose time-outs count per step: a server
// that trickles its answer would otherwise hold the query for as long as it keeps each step alive.
class Request {
 public:
  Request(UniqueInternet connection, HINTERNET request, std::chrono::milliseconds limit)
      : connection_(std::move(connection)),
        request_(request),
        end_(std::chrono::steady_clock::now() + limit),
        call_(new Call) {
    // Set before anything can fail, so that the handle-closing notice always finds the record to free.
    DWORD_PTR value = context();
    ::WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  // Closing a request cancels whatever WinHTTP still does for it; the callback frees the shared record
  // once WinHTTP is done with it.
  ~Request() {
    ::WinHttpCloseHandle(request_);
    Call::release(call_);
  }

  HINTERNET handle() const { return request_; }
  DWORD_PTR context() const { return reinterpret_cast<DWORD_PTR>(call_); }
  Call& call() const { return *call_; }

  // Waits for the step just begun; an error when it failed or the limit ran out first.
  std::expected<void, Error> await() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    const DWORD waitMs = static_cast<DWORD>(std::max<std::int64_t>(0, left.count()));
    if (::WaitForSingleObject(call_->progressed.get(), waitMs) != WAIT_OBJECT_0) {
      return std::unexpected(makeError(win::winHttpErrorText(ERROR_WINHTTP_TIMEOUT, 0)));
    }
    if (call_->error != 0) return failure(call_->error);
    return {};
  }

  std::unexpected<Error> failure(DWORD code) const {
    return std::unexpected(makeError(win::winHttpErrorText(code, call_->certificateFlags.load())));
  }

 private:
  UniqueInternet connection_;
  HINTERNET request_;
  std::chrono::steady_clock::time_point end_;
  Call* call_;
};

std::unexpected<Error> lastError() { return std::unexpected(makeError(win::winHttpErrorText(::GetLastError(), 0))); }

struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;
  DWORD secure = 0;
};

struct Attempt {
  std::expected<HttpGetAnswer, Error> answer;
  // The connection failed before any answer arrived: a kept connection the server had closed meanwhile.
  bool connectionLost = false;
};

bool isLostConnection(DWORD code) {
  return code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
}

// Each query stands alone: no redirects followed, no cookies kept, no Windows logon offered to anybody.
void configureRequest(const Request& request, std::chrono::milliseconds limit) {
  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  ::WinHttpSetOption(request.handle(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  ::WinHttpSetOption(request.handle(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  // WinHTTP's own per-step limits stay above ours, so the one limit decides.
  const int stepMs = static_cast<int>(std::min<std::int64_t>(limit.count() + 5000, 0x7fffffff));
  ::WinHttpSetTimeouts(request.handle(), stepMs, stepMs, stepMs, stepMs);
}

// Sends the request and waits for the answer's header; nothing when it is in. Until then a lost connection
// may be one WinHTTP kept from an earlier query.
std::optional<Attempt> sendRequest(const Request& request, const std::wstring& headerText) {
  const auto beforeAnswer = [&](DWORD code) { return Attempt{request.failure(code), isLostConnection(code)}; };
  if (!::WinHttpSendRequest(request.handle(), headerText.c_str(), static_cast<DWORD>(headerText.size()),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, request.context())) {
    return beforeAnswer(::GetLastError());
  }
  if (auto sent = request.await(); !sent) return Attempt{std::unexpected(sent.error()), isLostConnection(request.call().error)};
  if (!::WinHttpReceiveResponse(request.handle(), nullptr)) return beforeAnswer(::GetLastError());
  if (auto received = request.await(); !received) {
    return Attempt{std::unexpected(received.error()), isLostConnection(request.call().error)};
  }
  return std::nullopt;
}

// The Content-Length the answer announced, if any. WinHTTP ends the data without an error when the server
// closes before that length: the answer is cut, and a cut login record may still parse as some other,
// shorter one.
std::optional<std::uint64_t> announcedLength(const Request& request) {
  wchar_t lengthText[32] = {};
  DWORD lengthSize = sizeof lengthText;
  if (!::WinHttpQueryHeaders(request.handle(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, lengthText,
                             &lengthSize, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  return std::wcstoull(lengthText, nullptr, 10);
}

std::expected<std::string, Error> readAnswerBody(const Request& request, std::size_t maxBody) {
  const std::optional<std::uint64_t> announced = announcedLength(request);
  std::string body;
  std::string& buffer = request.call().buffer;
  for (;;) {
    if (!::WinHttpReadData(request.handle(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr)) {
      return request.failure(::GetLastError());
    }
    if (auto read = request.await(); !read) return std::unexpected(read.error());
    const DWORD got = request.call().bytesRead;
    if (got == 0) break;
    if (body.size() + got > maxBody) return std::unexpected(makeError("answer larger than " + std::to_string(maxBody) + " bytes"));
    body.append(buffer.data(), got);
  }
  if (announced && body.size() < *announced) {
    return std::unexpected(makeError("the connection ended after " + std::to_string(body.size()) + " of the " +
                                     std::to_string(*announced) + " bytes the answer announced"));
  }
  return body;
}

Attempt exchangeOnce(HINTERNET session, const Target& target, const std::wstring& headerText,
                     std::chrono::milliseconds limit, std::size_t maxBody) {
  UniqueInternet connection(::WinHttpConnect(session, target.host.c_str(), target.port, 0));
  if (!connection) return {lastError()};
  HINTERNET opened = ::WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure);
  if (opened == nullptr) return {lastError()};
  Request request(std::move(connection), opened, limit);
  configureRequest(request, limit);
  if (auto failed = sendRequest(request, headerText)) return std::move(*failed);

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request.handle(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return {request.failure(::GetLastError())};
  }
  auto body = readAnswerBody(request, maxBody);
  if (!body) return {std::unexpected(body.error())};
  return {HttpGetAnswer{static_cast<int>(status), std::move(*body)}};
}

// Whether WinHTTP's machine setting (netsh winhttp) connects directly, without a proxy: then the plain
// client may carry an http:// query. Read once, as a WinHTTP session reads it when it opens.
bool machineConnectsDirectly() {
  static const bool direct = [] {
    WINHTTP_PROXY_INFO proxy{};
    if (!::WinHttpGetDefaultProxyConfiguration(&proxy)) return false;
    if (proxy.lpszProxy != nullptr) ::GlobalFree(proxy.lpszProxy);
    if (proxy.lpszProxyBypass != nullptr) ::GlobalFree(proxy.lpszProxyBypass);
    return proxy.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY;
  }();
  return direct;
}

}  // namespace

std::expected<HttpGetAnswer, Error> httpGet(const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::chrono::milliseconds limit, std::size_t maxBody) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::wstring wideUrl = win::widen(url);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts)) return lastError();
  Target target{std::wstring(parts.lpszHostName, parts.dwHostNameLength), parts.nPort,
                std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength),
                parts.nScheme == INTERNET_SCHEME_HTTPS ? static_cast<DWORD>(WINHTTP_FLAG_SECURE) : 0};
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";

  if (parts.nScheme == INTERNET_SCHEME_HTTP && machineConnectsDirectly()) {
    const PlainTarget plain{win::narrow(target.host), target.port, win::narrow(target.path)};
    if (plainlySendable(plain, headers)) return plainHttpGet(plain, headers, limit, maxBody);
  }

  HINTERNET session = sharedSession();
  if (session == nullptr) return lastError();
  std::wstring headerText;
  for (const auto& [name, value] : headers) headerText += win::widen(name) + L": " + win::widen(value) + L"\r\n";

  // A kept connection that the server closed just as it was reused fails the first try; WinHTTP has dropped
  // it by then, so one more try, in what is left of the same limit, takes a fresh connection. The query is
  // a GET that changes nothing.
  Attempt attempt = exchangeOnce(session, target, headerText, limit, maxBody);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!attempt.answer && attempt.connectionLost && left.count() > 0) {
    attempt = exchangeOnce(session, target, headerText, left, maxBody);
  }
  return std::move(attempt.answer);
}

}  // namespace quillon::platform

#include "platform/platform.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The type-checking macros would stand in for the functions whose addresses are taken below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "platform/plain_http.hpp"

namespace quillon::platform {

namespace {

// libcurl is loaded by the first query, not with the executable: with the thirty libraries it brings along
// (TLS, Kerberos, LDAP, SSH, ...) it was most of the time from the start to the first answer. Not loaded in
// the background at the start either: the loader's lock, held meanwhile, kept the first connection's thread
// from starting.
// Each libcurl function the client calls, by its name without "curl_": one list for the pointers and their
// look-up, so that neither can miss one.
#define QUILLON_CURL_FUNCTIONS(X)                                                                          \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_perform) X(easy_getinfo) \
  X(easy_strerror) X(share_init) X(share_setopt) X(slist_append) X(slist_free_all)

class Curl {
 public:
  Curl() {
    library_ = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
      const char* reason = ::dlerror();
      failure_ = std::string("cannot load the HTTP client libcurl.so.4: ") + (reason != nullptr ? reason : "unknown");
      return;
    }
#define QUILLON_RESOLVE(name) &&resolve(name, "curl_" #name)
    if (!(true QUILLON_CURL_FUNCTIONS(QUILLON_RESOLVE))) library_ = nullptr;
#undef QUILLON_RESOLVE
  }
  // Never unloaded: connection threads may query until the process ends.
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  [[nodiscard]] bool loaded() const { return library_ != nullptr; }
  [[nodiscard]] const std::string& failure() const { return failure_; }

#define QUILLON_POINTER(name) decltype(&curl_##name) name = nullptr;
  QUILLON_CURL_FUNCTIONS(QUILLON_POINTER)
#undef QUILLON_POINTER

 private:
  template <class Function>
  bool resolve(Function& function, const char* name) {
    function = reinterpret_cast<Function>(::dlsym(library_, name));
    if (function == nullptr) failure_ = std::string("the HTTP client libcurl.so.4 has no ") + name;
    return function != nullptr;
  }

  void* library_ = nullptr;
  std::string failure_;
};
#undef QUILLON_CURL_FUNCTIONS

const Curl& curl() {
  static const auto* loaded = new Curl();
  return *loaded;
}

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl().easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const noexcept { curl().slist_free_all(list); }
};

struct Collected {
  std::string body;
  std::size_t limit = 0;
  bool tooLarge = false;
  bool outOfMemory = false;
  bool unasked = false;  // the kept connection had received bytes no query asked for
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& collected = *static_cast<Collected*>(user);
  const std::size_t bytes = size * count;
  if (collected.body.size() + bytes > collected.limit) {
    collected.tooLarge = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  // Nothing may leave this callback through libcurl's C frames, an exception least of all.
  try {
    collected.body.append(data, bytes);
  } catch (const std::bad_alloc&) {
    collected.outOfMemory = true;
    return 0;
  }
  return bytes;
}

// The sockets libcurl opened through us, by their ports once they have been asked for: the one a query is
// about to be sent on is found by the ports libcurl names for it.
class CurlSockets {
 public:
  static curl_socket_t open(void* self, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto& sockets = *static_cast<CurlSockets*>(self);
    std::lock_guard lock(sockets.mutex_);
    sockets.ports_[fd] = {};
    return fd;
  }
  static int close(void* self, curl_socket_t fd) {
    auto& sockets = *static_cast<CurlSockets*>(self);
    {
      std::lock_guard lock(sockets.mutex_);
      sockets.ports_.erase(fd);
    }
    return ::close(fd);
  }
  // Whether the connection between these ports received anything since its last answer, or its end.
  [[nodiscard]] bool hasUnasked(int localPort, int remotePort) {
    std::lock_guard lock(mutex_);
    for (auto& [fd, ports] : ports_) {
      if (ports.first == 0 || ports.second == 0) ports = {portOf(fd, ::getsockname), portOf(fd, ::getpeername)};
      if (ports != std::pair(localPort, remotePort)) continue;
      pollfd watched{fd, POLLIN, 0};
      return ::poll(&watched, 1, 0) != 0;
    }
    return false;
  }

 private:
  static int portOf(int fd, int (*ask)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (ask(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
  }

  std::mutex mutex_;
  std::map<int, std::pair<int, int>> ports_;  // local and remote; 0 until asked for
};

CurlSockets& curlSockets() {
  static auto* sockets = new CurlSockets();  // never destroyed: libcurl's kept connections outlive statics
  return *sockets;
}

// Called with the connection a query is about to be sent on, kept or new. Bytes that came on a kept one
// while it idled are an answer no query asked for (a proxy or server that answered twice): read as this
// query's answer they would put one session's file in another's tenant folder. The query is then given up
// and sent again on a fresh connection; libcurl closes the one given up.
int beforeRequest(void* user, char*, char*, int remotePort, int localPort) {
  auto& collected = *static_cast<Collected*>(user);
  if (!curlSockets().hasUnasked(localPort, remotePort)) return CURL_PREREQFUNC_OK;
  collected.unasked = true;
  return CURL_PREREQFUNC_ABORT;
}

// Connections to Kavrano, its address and TLS sessions are kept for every query of the process: a query
// on a kept connection saves the connect, the TLS handshake and the server's accept and close. Nothing
// else is shared; each query sets all of its own options (and so its own session id) afresh.
class SharedConnections {
 public:
  SharedConnections() {
    const Curl& functions = curl();
    if (!functions.loaded()) return;
    // curl_global_init is not thread-safe; the first query makes this, on whichever thread it runs.
    functions.global_init(CURL_GLOBAL_DEFAULT);
    share_ = functions.share_init();
    if (share_ == nullptr) return;
    functions.share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    functions.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    functions.share_setopt(share_, CURLSHOPT_USERDATA, this);
    for (const auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      functions.share_setopt(share_, CURLSHOPT_SHARE, data);
    }
  }
  // Lives until the process ends: connection threads may query until then.
  SharedConnections(const SharedConnections&) = delete;
  SharedConnections& operator=(const SharedConnections&) = delete;

  [[nodiscard]] CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedConnections*>(user)->mutexes_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedConnections*>(user)->mutexes_[slot(data)].unlock();
  }
  static std::size_t slot(curl_lock_data data) {
    return static_cast<std::size_t>(data) < kSlots ? static_cast<std::size_t>(data) : 0;
  }

  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kSlots> mutexes_;
};

SharedConnections& sharedConnections() {
  static auto* shared = new SharedConnections();
  return *shared;
}

// Each connection thread keeps one handle for its queries, so that curl's per-handle set-up is paid once
// per thread; curl_easy_reset clears every option between queries.
CURL* threadHandle() {
  thread_local const std::unique_ptr<CURL, CurlDeleter> handle(curl().easy_init());
  if (handle) curl().easy_reset(handle.get());
  return handle.get();
}

// How much is kept: idle connections in all, and how long one may idle before it is closed rather than used.
// As many as the server keeps idle connection threads, so that a burst of concurrent queries finds its
// connections again instead of closing most of them after each query.
constexpr long kKeptConnections = 64;
constexpr long kIdleSeconds = 60;

// Whether an http:// query goes straight to the server: none of the proxy variables that libcurl heeds for
// it is set. Looked at for each query, as libcurl does: a few comparisons, next to a round trip.
bool connectsDirectly() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return false;
  }
  return true;
}

constexpr std::string_view kHttpScheme = "http://";

bool startsWithHttpScheme(std::string_view url) {
  if (url.size() < kHttpScheme.size()) return false;
  for (std::size_t i = 0; i < kHttpScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kHttpScheme[i]) return false;
  }
  return true;
}

// An http:// URL split for the plain client, if it is one of the plain form: host, an optional port from 1
// to 65535, then the path and query. Credentials in the URL and anything unusual stay with libcurl.
std::optional<PlainTarget> plainTarget(std::string_view url) {
  if (!startsWithHttpScheme(url)) return std::nullopt;
  url.remove_prefix(kHttpScheme.size());
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#"), url.size());
  std::string_view authority = url.substr(0, authorityEnd);
  std::string_view rest = url.substr(authorityEnd);
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  PlainTarget target;
  const std::size_t hostEnd = authority.front() == '[' ? authority.find(']') + 1 : authority.find(':');
  if (hostEnd == 0) return std::nullopt;  // an opening bracket without its closing one
  target.host = std::string(authority.substr(0, std::min(hostEnd, authority.size())));
  if (hostEnd < authority.size()) {
    const std::string_view port = authority.substr(hostEnd);
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return std::nullopt;
    unsigned value = 0;
    for (const char digit : port.substr(1)) {
      if (digit < '0' || digit > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    target.port = static_cast<std::uint16_t>(value);
  }
  target.path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return target;
}

// The query through libcurl: https://, a proxy, and URLs of any other form.
std::expected<HttpGetAnswer, Error> curlGet(const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::chrono::milliseconds limit, std::size_t maxBody) {
  CURLSH* share = sharedConnections().share();
  const Curl& functions = curl();
  if (!functions.loaded()) return std::unexpected(makeError(functions.failure()));
  CURL* handle = threadHandle();
  if (handle == nullptr) return std::unexpected(makeError("cannot create an HTTP client"));

  std::unique_ptr<curl_slist, HeaderListDeleter> list;
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way to send a header with an empty value; "Name:" would remove it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* extended = functions.slist_append(list.get(), line.c_str());
    if (extended == nullptr) return std::unexpected(makeError("cannot build the request headers"));
    (void)list.release();
    list.reset(extended);
  }

  Collected collected;
  collected.limit = maxBody;
  char message[CURL_ERROR_SIZE] = {};
  if (share != nullptr) functions.easy_setopt(handle, CURLOPT_SHARE, share);
  functions.easy_setopt(handle, CURLOPT_MAXCONNECTS, kKeptConnections);
  functions.easy_setopt(handle, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  functions.easy_setopt(handle, CURLOPT_URL, url.c_str());
  functions.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  functions.easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());
  functions.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  functions.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  functions.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  functions.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  functions.easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  functions.easy_setopt(handle, CURLOPT_WRITEDATA, &collected);
  functions.easy_setopt(handle, CURLOPT_ERRORBUFFER, message);

  functions.easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, CurlSockets::open);
  functions.easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &curlSockets());
  functions.easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, CurlSockets::close);
  functions.easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, &curlSockets());
  functions.easy_setopt(handle, CURLOPT_PREREQFUNCTION, beforeRequest);
  functions.easy_setopt(handle, CURLOPT_PREREQDATA, &collected);

  CURLcode result = functions.easy_perform(handle);
  if (collected.unasked) {
    collected.unasked = false;
    functions.easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    result = functions.easy_perform(handle);
  }
  if (collected.outOfMemory) return std::unexpected(makeError("the server's answer could not be read"));
  if (collected.tooLarge) {
    return std::unexpected(makeError("answer larger than " + std::to_string(maxBody) + " bytes"));
  }
  if (result != CURLE_OK) {
    std::string cause = message[0] != '\0' ? std::string(message) : functions.easy_strerror(result);
    // Said the same way as on Windows, so that an administrator sees at once what to look at.
    if (result == CURLE_PEER_FAILED_VERIFICATION) cause = "the server's TLS certificate was not accepted: " + cause;
    return std::unexpected(makeError(cause));
  }
  long status = 0;
  functions.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return HttpGetAnswer{static_cast<int>(status), std::move(collected.body)};
}

}  // namespace

std::expected<HttpGetAnswer, Error> httpGet(const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::chrono::milliseconds limit, std::size_t maxBody) {
  if (connectsDirectly()) {
    const std::optional<PlainTarget> plain = plainTarget(url);
    if (plain && plainlySendable(*plain, headers)) return plainHttpGet(*plain, headers, limit, maxBody);
  }
  return curlGet(url, headers, limit, maxBody);
}

}  // namespace quillon::platform

#include "platform/platform.hpp"

#include <memory>

#include <curl/curl.h>

namespace quillon::platform {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

struct Collected {
  std::string body;
  std::size_t limit = 0;
  bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& collected = *static_cast<Collected*>(user);
  const std::size_t bytes = size * count;
  if (collected.body.size() + bytes > collected.limit) {
    collected.tooLarge = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  collected.body.append(data, bytes);
  return bytes;
}

void initialiseOnce() {
  // curl_global_init is not thread-safe; every query runs on a connection thread.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

std::expected<HttpGetAnswer, Error> httpGet(const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::chrono::milliseconds limit, std::size_t maxBody) {
  initialiseOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(makeError("cannot create an HTTP client"));

  std::unique_ptr<curl_slist, HeaderListDeleter> list;
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way to send a header with an empty value; "Name:" would remove it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) return std::unexpected(makeError("cannot build the request headers"));
    (void)list.release();
    list.reset(extended);
  }

  Collected collected;
  collected.limit = maxBody;
  char message[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);

  const CURLcode result = curl_easy_perform(handle);
  if (collected.tooLarge) {
    return std::unexpected(makeError("answer larger than " + std::to_string(maxBody) + " bytes"));
  }
  if (result != CURLE_OK) {
    return std::unexpected(makeError(message[0] != '\0' ? std::string(message) : curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return HttpGetAnswer{static_cast<int>(status), std::move(collected.body)};
}

}  // namespace quillon::platform

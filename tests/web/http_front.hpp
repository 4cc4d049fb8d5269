// The HTTP front's tests share one server, with the service's limits shortened so that the hostile clients
// end within moments, and the request pieces they build their cases from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "web/front/server.hpp"

namespace quillon::testing {

// Each limit its own value, so that a fault of one cannot pass for another, and each 2.5 s from the next: a
// busy machine that ends a connection late (its watchdog, its scheduler) stays within kLate of the limit, and
// an end that late is still no other limit's.
constexpr web::Limits kLimits{.header = std::chrono::milliseconds(1500),
                              .idle = std::chrono::milliseconds(9000),
                              .bodyStall = std::chrono::milliseconds(4000),
                              .write = std::chrono::milliseconds(6500),
                              .connections = 32,
                              .connectionsPerUser = 32};
constexpr auto kLate = std::chrono::milliseconds(2400);
// A timer's end comes a little early at most: rounding of the clock.
constexpr auto kEarly = std::chrono::milliseconds(300);

// One server for the whole suite, on a port the system picks; it serves until the test program ends.
class HttpFront : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (server_ != nullptr) return;
    // The service's limits, shortened so that the hostile clients below end within moments.
    server_ = new web::Server(kLimits);
    server_->addRoute("GET", "/text", [](web::Exchange& exchange) {
      return exchange.answer(200, makeText("Größe <1> & \"zwei\""));
    });
    server_->addRoute("GET", "/large", [](web::Exchange& exchange) {
      return exchange.answer(200, makeText(std::string(1024 * 1024, 'l')));
    });
    server_->addRoute("GET", "/header", [](web::Exchange& exchange) {
      return exchange.answer(200, makeText(exchange.header("kvSessionId") + "|" + exchange.header("kvPublicUrl")));
    });
    server_->addRoute("GET", "/fail", [](web::Exchange&) -> std::expected<void, Error> {
      return std::unexpected(makeError("secret detail"));
    });
    server_->addRoute("GET", "/out-of-memory", [](web::Exchange&) -> std::expected<void, Error> {
      throw std::bad_alloc();
    });
    server_->addRoute("GET", "/fail-after-answer", [](web::Exchange& exchange) -> std::expected<void, Error> {
      (void)exchange.answer(201, makeText("done"));
      return std::unexpected(makeError("late"));
    });
    server_->addRoute("POST", "/count", [](web::Exchange& exchange) -> std::expected<void, Error> {
      // Like the upload's buffer: never zeroed, so only what a body fills is memory in use.
      constexpr std::size_t kSize = 256 * 1024;
      const auto buffer = std::make_unique_for_overwrite<char[]>(kSize);
      std::int64_t total = 0;
      for (;;) {
        auto got = exchange.readBody({buffer.get(), kSize});
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        total += static_cast<std::int64_t>(*got);
      }
      return exchange.answer(200, Value{total});
    });
    // "<reads that gave bytes> <bytes>": how the body came to the handler.
    server_->addRoute("POST", "/reads", [](web::Exchange& exchange) -> std::expected<void, Error> {
      constexpr std::size_t kSize = 64 * 1024;
      const auto buffer = std::make_unique_for_overwrite<char[]>(kSize);
      std::int64_t reads = 0;
      std::int64_t total = 0;
      for (;;) {
        auto got = exchange.readBody({buffer.get(), kSize});
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        ++reads;
        total += static_cast<std::int64_t>(*got);
      }
      return exchange.answer(200, makeText(std::to_string(reads) + " " + std::to_string(total)));
    });
    server_->addRoute("POST", "/refuse", [](web::Exchange& exchange) {
      return exchange.answer(403, makeText("Falsche Anmeldedaten"));
    });
    server_->addRoute("DELETE", "/count", [](web::Exchange& exchange) { return exchange.answer(200, Value{}); });
    auto bound = server_->bind(0);
    ASSERT_TRUE(bound) << bound.error().text;
    port_ = *bound;
    std::thread([] { (void)server_->serve(); }).detach();
    // Under wine a process's first connection pays for looking up its owner in the whole machine's TCP table,
    // seconds on a machine that has just made many connections; that is paid here, before any test's clock.
    ASSERT_TRUE(httpRequest(port_, "GET", "/text"));
  }

  static inline web::Server* server_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

// GET /text on a new connection, asked again every 50 ms until it is answered 200 or `limit` has passed: a
// place the server frees (a closed client, a limit) is free a moment later on a busy machine. The last answer.
inline std::optional<HttpAnswer> servedWithin(std::uint16_t port, std::chrono::milliseconds limit) {
  std::optional<HttpAnswer> answer;
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    answer = httpRequest(port, "GET", "/text");
    if (answer && answer->status == 200) break;
  }
  return answer;
}

// `count` header fields "X-F<i>: <valueSize times f>".
inline std::string fields(std::size_t count, std::size_t valueSize = 1) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "X-F" + std::to_string(i) + ": " + std::string(valueSize, 'f') + "\r\n";
  return text;
}

inline std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

inline const std::string kGetHeader = "GET /header HTTP/1.1\r\nHost: 127.0.0.1\r\n";
inline const std::string kChunkedCount = "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";

}  // namespace quillon::testing

// A server of the HTTP front with limits of a test's choosing, for tests that need their own bounds: GET
// /text answers "t", POST /count reads the body like the upload (into a buffer that is never zeroed) and
// answers "done". It serves until the test program ends, since connection threads may outlive a test.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "web/front/server.hpp"

namespace quillon::testing {

// The port it listens on; 0 when it could not bind.
inline std::uint16_t startLimitedServer(const web::Limits& limits) {
  auto* server = new web::Server(limits);
  server->addRoute("GET", "/text", [](web::Exchange& exchange) { return exchange.answer(200, makeText("t")); });
  server->addRoute("POST", "/count", [](web::Exchange& exchange) -> std::expected<void, Error> {
    constexpr std::size_t kSize = 256 * 1024;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kSize);
    for (;;) {
      auto got = exchange.readBody({buffer.get(), kSize});
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return exchange.answer(200, makeText("done"));
    }
  });
  auto bound = server->bind(0);
  if (!bound) return 0;
  std::thread([server] { (void)server->serve(); }).detach();
  return *bound;
}

}  // namespace quillon::testing

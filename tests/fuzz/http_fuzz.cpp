// libFuzzer target for the HTTP front: the bytes a client sends on one connection go in, what the server
// writes comes out. Whatever arrives, the server must not crash, and what it writes must be a sequence of
// complete, well-formed HTTP answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "support/memory_stream.hpp"
#include "web/front/server.hpp"

namespace {

namespace http = boost::beast::http;
using quillon::Error;
using quillon::Value;
using quillon::web::Exchange;

// Handlers that use every part of the exchange the real endpoints use: headers, the body in small pieces,
// an answer before the body is read, and a failure without an answer.
const quillon::web::Server& server() {
  static quillon::web::Server* const instance = [] {
    auto* created = new quillon::web::Server();
    created->addRoute("GET", "/check", [](Exchange& exchange) {
      return exchange.answer(200, quillon::makeText(exchange.header("kvSessionId")));
    });
    created->addRoute("POST", "/upload", [](Exchange& exchange) -> std::expected<void, Error> {
      char piece[17];
      std::int64_t total = 0;
      for (;;) {
        auto got = exchange.readBody(piece);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        total += static_cast<std::int64_t>(*got);
      }
      return exchange.answer(200, Value{total});
    });
    created->addRoute("POST", "/refuse", [](Exchange& exchange) {
      return exchange.answer(403, quillon::makeText("refused"));
    });
    created->addRoute("PUT", "/upload", [](Exchange&) -> std::expected<void, Error> {
      return std::unexpected(quillon::makeError("failed"));
    });
    return created;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output =
      quillon::testing::serveBytes(server(), std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view rest = output;
  while (!rest.empty()) {
    http::response_parser<http::string_body> answer;
    answer.eager(true);
    answer.body_limit(boost::none);
    while (!answer.is_done()) {
      boost::beast::error_code error;
      const std::size_t used = answer.put(boost::asio::buffer(rest.data(), rest.size()), error);
      rest.remove_prefix(used);
      if (error == http::error::need_more && used > 0) continue;
      // A half-written or malformed answer; an answer whose body runs to the end of the connection counts
      // as complete only if the server closed it there.
      if (error == http::error::need_more && rest.empty() && answer.need_eof()) {
        answer.put_eof(error);
        if (!error) break;
      }
      if (error) std::abort();
    }
  }
  return 0;
}

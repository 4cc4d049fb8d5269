// The Kavrano client of one event loop: a query waits on the loop, not on a thread of its own, and the loop
// keeps connections of its own for the next. Included only where Asio is.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/http_client.hpp"

namespace boost::asio {
class io_context;
}

namespace quillon::platform {

// A request header as the caller holds it, sent as it stands.
using FieldView = std::pair<std::string_view, std::string_view>;

// A server reached straight over plain http is asked on the loop itself; a new connection is made, and a
// query over TLS or a proxy runs whole, on a worker thread (workers.hpp). Only the loop's thread uses it.
// The answer is framed, bounded and limited as by clientGet.
class LoopClient {
 public:
  explicit LoopClient(boost::asio::io_context& loop);
  LoopClient(const LoopClient&) = delete;
  LoopClient& operator=(const LoopClient&) = delete;
  ~LoopClient();

  // What get() is given is read before it first waits: the caller need not keep it any longer.
  [[nodiscard]] boost::asio::awaitable<std::expected<HttpGetAnswer, Error>> get(const HttpTarget& target,
                                                                               const std::optional<ProxyServer>& proxy,
                                                                               std::span<const FieldView> headers,
                                                                               std::chrono::milliseconds limit,
                                                                               std::size_t maxBody);
  // The connections kept for later queries.
  [[nodiscard]] std::size_t keptCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillon::platform

// The two endpoints: GET /check asks Kavrano whether it accepts the session; POST /upload stores a file in
// the folder configured for the session's tenant.
#pragma once

#include <functional>

#include "config/config.hpp"
#include "web/front/exchange.hpp"

namespace quillon::web {

// Where a request takes the settings from, afresh for each: the process's config.json (GetConfig), or a
// test's own store.
using SettingsSource = std::function<SharedSettings()>;

[[nodiscard]] std::expected<void, Error> handleCheck(Exchange& exchange, const SettingsSource& settings);
// The same answers as handleCheck, on an event loop.
[[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> handleCheckOnLoop(LoopExchange& exchange,
                                                                                const SettingsSource& settings);
[[nodiscard]] std::expected<void, Error> handleUpload(Exchange& exchange, const SettingsSource& settings);

}  // namespace quillon::web

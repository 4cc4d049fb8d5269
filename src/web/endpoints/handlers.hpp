// The two endpoints: GET /check asks Kavrano whether it accepts the session; POST /upload stores a file in
// the folder configured for the session's tenant.
#pragma once

#include "web/front/exchange.hpp"

namespace quillon::web {

[[nodiscard]] std::expected<void, Error> handleCheck(Exchange& exchange);
[[nodiscard]] std::expected<void, Error> handleUpload(Exchange& exchange);

}  // namespace quillon::web

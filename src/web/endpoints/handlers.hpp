// The two endpoints: GET /check asks Kavrano whether it accepts the session; POST /upload stores a file in
// the folder configured for the session's tenant.
#pragma once

#include <vector>

#include "config/configuration.hpp"
#include "web/front/exchange.hpp"

namespace quillon::web {

[[nodiscard]] std::expected<void, Error> handleCheck(Exchange& exchange);
[[nodiscard]] std::expected<void, Error> handleUpload(Exchange& exchange);

// Removes the temporary files that uploads of ended processes left in the tenant folders (a kill, a crash,
// a power cut); files that running uploads of other processes write stay.
void removeLeftoverUploads(const std::vector<StorageConfig>& storages);
// Removes the temporary files of the uploads still in flight, as the service stops: they would never be
// completed, and nothing else would ever remove them.
void discardUploadsInFlight();

}  // namespace quillon::web

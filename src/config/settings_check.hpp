// What in a configuration cannot work as the administrator meant it, told once at the start: the service
// starts all the same (a folder may still appear), but without these the administrator would only see
// uploads fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.hpp"

namespace quillon::config {

// One German text per problem, in the order of the file: `fileName` is the configuration file's name as
// the administrator sees it (config.json).
[[nodiscard]] std::vector<std::string> settingsWarnings(const Configuration& settings, std::string_view fileName);

}  // namespace quillon::config

// A ZIP archive of exactly one deflated entry, built in memory: local header, data, central directory.
#pragma once

#include <ctime>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillon {

// `modified` is stored as the entry's DOS date and time (local time, two-second steps, from 1980 on).
[[nodiscard]] std::expected<std::string, Error> zipSingleEntry(std::string_view name, std::string_view content,
                                                               const std::tm& modified);

}  // namespace quillon

// The bytes of a configuration file as UTF-8 text: the encodings an administrator's editor saves in.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillon::config {

// A UTF-8 byte-order mark is skipped, a file with a UTF-16 byte-order mark (what Notepad's "Unicode" and
// PowerShell write) is converted. Bytes that are not UTF-8 are an error with the line, or with
// `latin1Fallback` read as ISO-8859-1 (as Java reads a properties file). `file` is the name in error texts.
[[nodiscard]] std::expected<std::string, Error> decodeConfigText(std::string_view bytes, std::string_view file,
                                                                 bool latin1Fallback);

}  // namespace quillon::config

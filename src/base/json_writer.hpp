// JSON text for a value tree, written the way the add-in and the extension host read it: "<", ">" and "&"
// as \u escapes (safe inside HTML), everything else beyond ASCII as UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "base/value.hpp"

namespace quillon {

// With an empty indent the text is compact; otherwise each member and element goes on a line of its own,
// indented by `indent` once per level.
[[nodiscard]] std::string encodeJson(const Value& value, std::string_view indent = {});
// The same text, appended to `out`.
void appendJson(std::string& out, const Value& value, std::string_view indent = {});

// Appends `text` as a JSON string, quotes included. Bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace quillon

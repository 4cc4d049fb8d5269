// JSON text as a value tree: config.json and its kin, and Kavrano's answers.
#pragma once

#include <expected>
#include <string_view>

#include "base/error.hpp"
#include "base/value.hpp"

namespace quillon {

// The whole of `text` as one JSON value; an error names `file` and the line where the parser stopped.
[[nodiscard]] std::expected<Value, Error> readJson(std::string_view text, std::string_view file);
// The first JSON value of `text`, ignoring whatever follows it; the error is the parser's own text.
[[nodiscard]] std::expected<Value, Error> readFirstJsonValue(std::string_view text);
// The first JSON value of `text`, as readFirstJsonValue reads it, and whether the text breaks off inside
// it: everything there is the start of one, but the value never ends, as when an answer is cut off on the
// way. Blank text and text with a syntax error do not break off.
struct FirstJsonValue {
  std::expected<Value, Error> value;
  bool brokenOff = false;
};
[[nodiscard]] FirstJsonValue readFirstJsonValueWhole(std::string_view text);

}  // namespace quillon

// The one failure type of the project: a single human-readable text. Operations that can fail return
// std::expected<T, Error>; wrap() adds our context in front of a cause so the log reads outermost first.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quillon {

struct Error {
  std::string text;
};

[[nodiscard]] inline Error makeError(std::string text) { return Error{std::move(text)}; }

// "context: cause", the cause's text at the end.
[[nodiscard]] inline Error wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text;
  return Error{std::move(text)};
}

}  // namespace quillon

// ASCII text helpers for protocol and file-format words, where case and blanks carry no meaning.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace quillon {

[[nodiscard]] inline std::string asciiLower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return result;
}

// What an answer repeats of a value a client sent: the value, cut after kShownPrefix bytes (never inside a
// UTF-8 sequence) and then marked "...", so that no client makes an answer, or the memory that holds it, as
// large as what it sent.
inline constexpr std::size_t kShownPrefix = 200;
[[nodiscard]] inline std::string shownPrefix(std::string_view value) {
  if (value.size() <= kShownPrefix) return std::string(value);
  std::size_t end = kShownPrefix;
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return std::string(value.substr(0, end)) + "...";
}

// Without the leading and trailing characters of `blanks`; by default blanks and tabs, the optional white
// space of HTTP.
[[nodiscard]] inline std::string_view trimBlanks(std::string_view text, std::string_view blanks = " \t") {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace quillon

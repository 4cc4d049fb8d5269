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

// Without leading and trailing blanks and tabs.
[[nodiscard]] inline std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace quillon

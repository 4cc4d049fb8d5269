// Small text helpers shared by the hand-written configuration readers.
#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace quillon::config {

// What a configuration line may hold around its parts: blanks, tabs, form feeds, and the carriage return
// of a line that ended in CRLF.
inline constexpr std::string_view kLineBlanks = " \t\f\r";

[[nodiscard]] inline bool isBlank(char c) { return kLineBlanks.find(c) != std::string_view::npos; }

// Appends the code point as UTF-8.
inline void appendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The value of `digits` hexadecimal digits at the start of `text`, or -1.
[[nodiscard]] inline long hexValue(std::string_view text, std::size_t digits) {
  if (text.size() < digits) return -1;
  long value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace quillon::config

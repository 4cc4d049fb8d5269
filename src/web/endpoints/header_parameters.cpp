/*
 * Splits a MIME header value into a type and a list of parameters, and picks a part's file name
 * from them. parseHeaderValue makes one forward pass and reports no errors: pieces without a name
 * or a value are dropped. partFileName then looks names up through HeaderValue::parameter and
 * passes filename* to decodeExtendedValue, which yields UTF-8 or nothing.
 */
#include "web/endpoints/header_parameters.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quillon::web {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded-bytes
std::optional<std::string> decodeExtendedValue(std::string_view value) {
  const auto firstQuote = value.find('\'');
  if (firstQuote == std::string_view::npos) return std::nullopt;
  const auto secondQuote = value.find('\'', firstQuote + 1);
  if (secondQuote == std::string_view::npos) return std::nullopt;
  const std::string charset = asciiLower(value.substr(0, firstQuote));
  const std::string_view encoded = value.substr(secondQuote + 1);
  std::string bytes;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      bytes += encoded[i];
      continue;
    }
    // Both digits must be there: for a "%4" at the end, i + 2 reaches the size and the whole value
    // is refused instead of read past its end.
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int high = hexDigit(encoded[i + 1]);
    const int low = hexDigit(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (charset == "utf-8") return bytes;
  if (charset == "iso-8859-1") {
    std::string utf8;
    for (const char c : bytes) {
      // ISO-8859-1 bytes equal their code points, so those from 0x80 up take two UTF-8 bytes: 0xE9
      // becomes 0xC3 0xA9. The cast keeps the comparison right where char is signed.
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        utf8 += c;
      } else {
        utf8 += static_cast<char>(0xC0 | (byte >> 6));
        utf8 += static_cast<char>(0x80 | (byte & 0x3F));
      }
    }
    return utf8;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HeaderValue::parameter(std::string_view lowerCaseName) const {
  // Of several parameters with the same name, the first wins.
  for (const auto& [name, value] : parameters) {
    if (name == lowerCaseName) return value;
  }
  return std::nullopt;
}

HeaderValue parseHeaderValue(std::string_view text) {
  HeaderValue result;
  const auto firstSemicolon = text.find(';');
  result.type = asciiLower(trimBlanks(text.substr(0, firstSemicolon)));
  if (firstSemicolon == std::string_view::npos) return result;
  std::string_view rest = text.substr(firstSemicolon + 1);
  while (!rest.empty()) {
    const auto equals = rest.find('=');
    const auto semicolon = rest.find(';');
    // In "a; b=c" the semicolon comes first; without this test the name would be read as "a; b".
    if (equals == std::string_view::npos || (semicolon != std::string_view::npos && semicolon < equals)) {
      // A parameter without a value: skip it.
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
      continue;
    }
    const std::string name = asciiLower(trimBlanks(rest.substr(0, equals)));
    rest.remove_prefix(equals + 1);
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == '"' || rest[i + 1] == '\\')) ++i;
        value += rest[i];
      }
      // Without a closing quote, i stops at the size, and min keeps the removal within the view.
      // Anything between the closing quote and the next semicolon is dropped.
      rest.remove_prefix(std::min(rest.size(), i + 1));
      const auto next = rest.find(';');
      rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
    } else {
      const auto next = rest.find(';');
      value = std::string(trimBlanks(rest.substr(0, next)));
      rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
    }
    if (!name.empty()) result.parameters.emplace_back(name, std::move(value));
  }
  return result;
}

std::optional<std::string> partFileName(const HeaderValue& disposition) {
  if (auto extended = disposition.parameter("filename*")) {
    // A filename* that cannot be decoded falls back to the plain filename.
    if (auto decoded = decodeExtendedValue(*extended)) return decoded;
  }
  return disposition.parameter("filename");
}

}  // namespace quillon::web

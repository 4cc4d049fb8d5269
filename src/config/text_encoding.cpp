/*
 * Chooses the encoding from the byte-order mark and gives back UTF-8 without the mark. UTF-16 is
 * converted unit by unit; everything else is checked as UTF-8 and either copied, refused with its
 * line, or reread as ISO-8859-1 if the caller allows that.
 */
#include "config/text_encoding.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/text.hpp"

namespace quillon::config {

namespace {

// The 1-based line of a byte offset. Only LF counts, so CR LF is one line end.
std::size_t lineAt(std::string_view text, std::size_t offset) {
  const auto before = text.substr(0, offset);
  return 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
}

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence, or npos. Overlong
// forms, surrogates and code points beyond U+10FFFF are not well-formed.
std::size_t firstInvalidUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The narrowed second byte excludes what the lead byte alone cannot: overlong forms after E0
      // and F0, surrogates after ED, and code points beyond U+10FFFF after F4.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    // The length test has to come first; it keeps the byte reads here and in the loop below inside
    // the text.
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

std::expected<std::string, Error> fromUtf16(std::string_view bytes, bool bigEndian, std::string_view file) {
  if (bytes.size() % 2 != 0) return std::unexpected(makeError(fmt::format("{}: UTF-16 text with an odd number of bytes", file)));
  std::string out;
  out.reserve(bytes.size());
  std::size_t line = 1;
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (char32_t{first} << 8 | second) : (char32_t{second} << 8 | first);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t code = unit(i);
    // i + 3 is the last byte of the following unit, so a high surrogate at the end of the text
    // falls through to the error below.
    if (code >= 0xD800 && code <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      return std::unexpected(makeError(fmt::format("{}: line {}: not valid UTF-16", file, line)));
    }
    if (code == '\n') ++line;
    appendUtf8(out, code);
  }
  return out;
}

}  // namespace

std::expected<std::string, Error> decodeConfigText(std::string_view bytes, std::string_view file, bool latin1Fallback) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  else if (bytes.starts_with("\xFF\xFE")) return fromUtf16(bytes.substr(2), false, file);
  else if (bytes.starts_with("\xFE\xFF")) return fromUtf16(bytes.substr(2), true, file);

  const std::size_t invalid = firstInvalidUtf8(bytes);
  if (invalid == std::string_view::npos) return std::string(bytes);
  if (!latin1Fallback) {
    return std::unexpected(makeError(fmt::format("{}: line {}: not valid UTF-8", file, lineAt(bytes, invalid))));
  }
  // One invalid byte switches the whole text to ISO-8859-1, including sequences that were valid
  // UTF-8. Each byte is its own code point and takes at most two bytes: E4 becomes C3 A4.
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) appendUtf8(out, static_cast<unsigned char>(c));
  return out;
}


}  // namespace quillon::config

#include "config/readers.hpp"

#include <fmt/format.h>

#include "config/text.hpp"

namespace quillon::config {

namespace {

struct LogicalLine {
  std::string text;
  std::size_t number = 0;  // of its first natural line
};

// A line continues on the next when it ends in an odd number of backslashes; the next line's leading
// blanks are dropped. Comment lines never continue.
std::vector<LogicalLine> logicalLines(std::string_view text) {
  std::vector<LogicalLine> lines;
  std::size_t number = 0;
  bool continuing = false;
  while (!text.empty()) {
    // Java ends a line at LF, CR LF or a lone CR, as old Mac editors write.
    const auto end = text.find_first_of("\r\n");
    std::string_view natural = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = std::string_view();
    } else {
      const bool crLf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
      text = text.substr(end + (crLf ? 2 : 1));
    }
    ++number;
    std::size_t start = 0;
    while (start < natural.size() && isBlank(natural[start])) ++start;
    natural.remove_prefix(start);
    if (!continuing) {
      if (natural.empty() || natural.front() == '#' || natural.front() == '!') continue;
      lines.push_back(LogicalLine{std::string(), number});
    }
    std::size_t backslashes = 0;
    while (backslashes < natural.size() && natural[natural.size() - 1 - backslashes] == '\\') ++backslashes;
    continuing = backslashes % 2 == 1;
    if (continuing) natural.remove_suffix(1);
    lines.back().text += natural;
  }
  return lines;
}

// Resolves \t \n \r \f \uXXXX; any other escaped character stands for itself.
std::expected<std::string, std::string> unescape(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char escaped = raw[++i];
    switch (escaped) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        long code = hexValue(raw.substr(i + 1), 4);
        if (code < 0) return std::unexpected("malformed \\uXXXX escape");
        i += 4;
        // A UTF-16 surrogate pair written as two escapes.
        if (code >= 0xD800 && code < 0xDC00 && raw.substr(i + 1, 2) == "\\u") {
          const long low = hexValue(raw.substr(i + 3), 4);
          if (low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        appendUtf8(out, static_cast<char32_t>(code));
        break;
      }
      default: out += escaped;
    }
  }
  return out;
}

}  // namespace

std::expected<Value, Error> readProperties(std::string_view text, std::string_view file) {
  Object root;
  for (const auto& line : logicalLines(text)) {
    auto failAt = [&](const std::string& why) {
      return std::unexpected(makeError(fmt::format("{}: line {}: {}", file, line.number, why)));
    };
    const std::string_view body = line.text;
    // The key ends at the first unescaped '=', ':' or blank.
    std::size_t keyEnd = 0;
    while (keyEnd < body.size()) {
      const char c = body[keyEnd];
      if (c == '\\') {
        keyEnd += 2;
        continue;
      }
      if (c == '=' || c == ':' || isBlank(c)) break;
      ++keyEnd;
    }
    keyEnd = std::min(keyEnd, body.size());
    std::size_t valueStart = keyEnd;
    while (valueStart < body.size() && isBlank(body[valueStart])) ++valueStart;
    if (valueStart < body.size() && (body[valueStart] == '=' || body[valueStart] == ':')) ++valueStart;
    while (valueStart < body.size() && isBlank(body[valueStart])) ++valueStart;

    auto key = unescape(body.substr(0, keyEnd));
    if (!key) return failAt(key.error());
    auto value = unescape(body.substr(valueStart));
    if (!value) return failAt(value.error());
    const auto path = splitDotted(*key);
    if (auto set = setPath(root, path, makeText(std::move(*value))); !set) return failAt(set.error());
  }
  return Value{std::move(root)};
}

}  // namespace quillon::config

#include "config/readers.hpp"

#include <fmt/format.h>

#include "config/text.hpp"

namespace quillon::config {

namespace {

struct Lines {
  std::string_view rest;
  std::size_t number = 0;

  bool next(std::string_view& line) {
    if (rest.empty()) return false;
    const auto end = rest.find('\n');
    line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    return true;
  }
};

// What may follow a closing quote: blanks and a comment.
bool onlyCommentLeft(std::string_view rest) {
  rest = trimBlanks(rest, kLineBlanks);
  return rest.empty() || rest.front() == '#';
}

std::unexpected<Error> lineError(std::string_view file, std::size_t number, const std::string& why) {
  return std::unexpected(makeError(fmt::format("{}: line {}: {}", file, number, why)));
}

// A quoted value, which may span lines; `raw` starts after its opening quote. Single quotes keep everything
// as written. The values here are folders and URLs, where a backslash is a separator (C:\Daten\neu,
// \\server\share): inside double quotes a backslash escapes only a double quote, and not even that where the
// quote ends the value, so that "C:\Daten\Firma\" is the folder with its trailing backslash.
std::expected<std::string, Error> quotedValue(char quote, std::string_view raw, Lines& lines, std::string_view file) {
  const std::size_t startLine = lines.number;
  std::string value;
  for (;;) {
    std::size_t i = 0;
    for (; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == quote) break;
      if (quote == '"' && c == '\\' && i + 1 < raw.size() && raw[i + 1] == '"' && !onlyCommentLeft(raw.substr(i + 2))) {
        value += '"';
        ++i;
        continue;
      }
      value += c;
    }
    if (i < raw.size()) {
      if (!onlyCommentLeft(raw.substr(i + 1))) return lineError(file, lines.number, "text after the closing quote");
      return value;
    }
    std::string_view more;
    if (!lines.next(more)) return lineError(file, startLine, fmt::format("missing closing {}", quote));
    value += '\n';
    raw = more;
  }
}

// A bare value ends at a comment, which needs a blank before its '#'.
std::string bareValue(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '#' && i > 0 && isBlank(raw[i - 1])) {
      raw = raw.substr(0, i);
      break;
    }
  }
  return std::string(trimBlanks(raw, kLineBlanks));
}

}  // namespace

std::expected<Value, Error> readDotenv(std::string_view text, std::string_view file) {
  Object root;
  Lines lines{text};
  std::string_view line;
  while (lines.next(line)) {
    const std::size_t startLine = lines.number;
    line = trimBlanks(line, kLineBlanks);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ") || line.starts_with("export\t")) line = trimBlanks(line.substr(7), kLineBlanks);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return lineError(file, startLine, "expected KEY=VALUE");
    const std::string key(trimBlanks(line.substr(0, equals), kLineBlanks));
    if (key.empty()) return lineError(file, startLine, "empty key");
    const std::string_view raw = trimBlanks(line.substr(equals + 1), kLineBlanks);
    auto value = !raw.empty() && (raw.front() == '"' || raw.front() == '\'')
                     ? quotedValue(raw.front(), raw.substr(1), lines, file)
                     : bareValue(raw);
    if (!value) return std::unexpected(value.error());
    const auto path = splitDotted(key);
    if (auto set = setPath(root, path, makeText(std::move(*value))); !set) return lineError(file, startLine, set.error());
  }
  return Value{std::move(root)};
}

}  // namespace quillon::config

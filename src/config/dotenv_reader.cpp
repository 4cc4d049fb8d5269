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

}  // namespace

std::expected<Value, Error> readDotenv(std::string_view text, std::string_view file) {
  Object root;
  Lines lines{text};
  std::string_view line;
  while (lines.next(line)) {
    const std::size_t startLine = lines.number;
    auto failAt = [&](std::size_t number, const std::string& why) {
      return std::unexpected(makeError(fmt::format("{}: line {}: {}", file, number, why)));
    };
    line = trimBlanks(line, kLineBlanks);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ") || line.starts_with("export\t")) line = trimBlanks(line.substr(7), kLineBlanks);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return failAt(startLine, "expected KEY=VALUE");
    const std::string key(trimBlanks(line.substr(0, equals), kLineBlanks));
    if (key.empty()) return failAt(startLine, "empty key");
    std::string_view raw = trimBlanks(line.substr(equals + 1), kLineBlanks);

    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      // Quoted values may span lines. Single quotes keep everything as written. The values here are folders
      // and URLs, where a backslash is a separator (C:\Daten\neu, \\server\share): inside double quotes a
      // backslash escapes only a double quote, and not even that where the quote ends the value, so that
      // "C:\Daten\Firma\" is the folder with its trailing backslash.
      const char quote = raw.front();
      raw.remove_prefix(1);
      bool closed = false;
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
          if (!onlyCommentLeft(raw.substr(i + 1))) return failAt(lines.number, "text after the closing quote");
          closed = true;
          break;
        }
        std::string_view more;
        if (!lines.next(more)) break;
        value += '\n';
        raw = more;
      }
      if (!closed) return failAt(startLine, fmt::format("missing closing {}", quote));
    } else {
      // A bare value ends at a comment, which needs a blank before its '#'.
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '#' && i > 0 && isBlank(raw[i - 1])) {
          raw = raw.substr(0, i);
          break;
        }
      }
      value = std::string(trimBlanks(raw, kLineBlanks));
    }
    const auto path = splitDotted(key);
    if (auto set = setPath(root, path, makeText(std::move(value))); !set) return failAt(startLine, set.error());
  }
  return Value{std::move(root)};
}

}  // namespace quillon::config

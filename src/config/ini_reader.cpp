#include "config/readers.hpp"

#include <map>

#include <fmt/format.h>

#include "base/text.hpp"

#include "config/text.hpp"

namespace quillon::config {

namespace {

// The sections read so far, by their names in lower case, with the line each stands on.
using SectionLines = std::map<std::string, std::size_t>;

// Takes the path of a section header "[name]" as the section the next lines are in; the error says what is
// wrong with the header.
std::expected<void, std::string> enterSection(std::string_view line, std::size_t number, SectionLines& seen,
                                              std::vector<std::string>& section) {
  // A comment may follow the header, as the Windows INI functions allow: "[Storages.0] ; Hauptmandant".
  const auto close = line.find(']');
  const auto after = close == std::string_view::npos ? std::string_view() : trimBlanks(line.substr(close + 1), kLineBlanks);
  if (close == std::string_view::npos || !(after.empty() || after.front() == ';' || after.front() == '#')) {
    return std::unexpected("missing ] after the section name");
  }
  const auto name = trimBlanks(line.substr(1, close - 1), kLineBlanks);
  if (name.empty()) return std::unexpected("empty section name");
  // Dotted names nest: [Storages.0] is the first entry of Storages.
  std::vector<std::string> path = splitDotted(name);
  std::string sectionKey;
  for (auto& part : path) {
    part = std::string(trimBlanks(part, kLineBlanks));
    sectionKey += asciiLower(part) + '.';
  }
  // Keys of a repeated section would merge into the first: a second [Storages] would lend the first
  // tenant's folder to the second tenant. So a section may stand only once, in any case.
  const auto [earlier, fresh] = seen.emplace(sectionKey, number);
  if (!fresh) return std::unexpected(fmt::format("section [{}] repeats the section of line {}", name, earlier->second));
  section = std::move(path);
  return {};
}

// One "key = value" line of `section`; the error says why it does not fit.
std::expected<void, std::string> setEntry(Object& root, const std::vector<std::string>& section, std::string_view line) {
  const auto separator = line.find_first_of("=:");
  if (separator == std::string_view::npos) return std::unexpected("expected key = value");
  const auto key = trimBlanks(line.substr(0, separator), kLineBlanks);
  if (key.empty()) return std::unexpected("empty key");
  std::string_view value = trimBlanks(line.substr(separator + 1), kLineBlanks);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::vector<std::string> path = section;
  for (auto& part : splitDotted(key)) path.push_back(std::string(trimBlanks(part, kLineBlanks)));
  return setPath(root, path, makeText(std::string(value)));
}

}  // namespace

std::expected<Value, Error> readIni(std::string_view text, std::string_view file) {
  Object root;
  std::vector<std::string> section;
  SectionLines sectionLines;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trimBlanks(text.substr(0, end), kLineBlanks);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const auto read =
        line.front() == '[' ? enterSection(line, number, sectionLines, section) : setEntry(root, section, line);
    if (!read) return std::unexpected(makeError(fmt::format("{}: line {}: {}", file, number, read.error())));
  }
  return Value{std::move(root)};
}

}  // namespace quillon::config

#include "config/readers.hpp"

#include <fmt/format.h>

#include "config/text.hpp"

namespace quillon::config {

std::expected<Value, Error> readIni(std::string_view text, std::string_view file) {
  Object root;
  std::vector<std::string> section;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    auto fail = [&](const std::string& why) {
      return std::unexpected(makeError(fmt::format("{}: line {}: {}", file, number, why)));
    };
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;

    if (line.front() == '[') {
      if (line.back() != ']') return fail("missing ] after the section name");
      const auto name = trim(line.substr(1, line.size() - 2));
      if (name.empty()) return fail("empty section name");
      // Dotted names nest: [Storages.0] is the first entry of Storages.
      section = splitDotted(name);
      for (auto& part : section) part = std::string(trim(part));
      continue;
    }

    const auto separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) return fail("expected key = value");
    const auto key = trim(line.substr(0, separator));
    if (key.empty()) return fail("empty key");
    std::string_view value = trim(line.substr(separator + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::vector<std::string> path = section;
    for (auto& part : splitDotted(key)) path.push_back(std::string(trim(part)));
    if (auto set = setPath(root, path, makeText(std::string(value))); !set) return fail(set.error());
  }
  return Value{std::move(root)};
}

}  // namespace quillon::config

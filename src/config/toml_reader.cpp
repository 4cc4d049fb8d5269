/*
 * Parses TOML with toml++ and copies the node tree recursively into the common value tree. Tables
 * become objects, arrays become lists, and scalars keep their type except for dates and times.
 * Syntax errors leave the parser as exceptions and are turned into an Error in readToml.
 */
#include "config/readers.hpp"

#define TOML_HEADER_ONLY 1
// Both macros must stand before the include. With exceptions on, toml::parse returns a table and
// throws parse_error; otherwise it would return a result object and the code below would not fit.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include <sstream>

#include <fmt/format.h>

namespace quillon::config {

namespace {

Value convert(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    Object object;
    for (const auto& [key, child] : *table) object.emplace_back(std::string(key.str()), convert(child));
    return Value{std::move(object)};
  }
  if (const auto* array = node.as_array()) {
    List list;
    for (const auto& child : *array) list.push_back(convert(child));
    return Value{std::move(list)};
  }
  if (const auto* text = node.as_string()) return makeText(text->get());
  if (const auto* integer = node.as_integer()) return Value{integer->get()};
  if (const auto* number = node.as_floating_point()) return Value{number->get()};
  if (const auto* truth = node.as_boolean()) return Value{truth->get()};
  // Dates and times have no field to go into; keep them as the text TOML writes for them.
  std::ostringstream text;
  // A node has exactly one type, so just one of these three lines writes something.
  if (const auto* date = node.as_date()) text << *date;
  if (const auto* time = node.as_time()) text << *time;
  if (const auto* moment = node.as_date_time()) text << *moment;
  return makeText(text.str());
}

}  // namespace

std::expected<Value, Error> readToml(std::string_view text, std::string_view file) {
  try {
    const toml::table table = toml::parse(text, file);
    return convert(table);
  } catch (const toml::parse_error& error) {
    return std::unexpected(makeError(
        fmt::format("{}: line {}: {}", file, error.source().begin.line, error.description())));
  }
}

}  // namespace quillon::config

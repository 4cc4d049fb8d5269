#include "config/readers.hpp"

#include <charconv>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace quillon::config {

namespace {

// YAML 1.2 core schema: a plain (unquoted) scalar is nothing, a truth value, an integer or a number when it
// looks like one; anything else, and every quoted scalar, is text.
Value plainScalar(const std::string& text) {
  static const std::regex nothing("~|null|Null|NULL|");
  static const std::regex truth("true|True|TRUE");
  static const std::regex falsity("false|False|FALSE");
  static const std::regex integer("[-+]?[0-9]+");
  static const std::regex number(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(text, nothing)) return Value{};
  if (std::regex_match(text, truth)) return Value{true};
  if (std::regex_match(text, falsity)) return Value{false};
  if (std::regex_match(text, integer)) {
    std::int64_t parsed = 0;
    const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size()) return Value{parsed};
  }
  // strtod, not stod: a number beyond double's range is infinity (or 0), not an exception.
  if (std::regex_match(text, number)) return Value{std::strtod(text.c_str(), nullptr)};
  return makeText(text);
}

Value convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Object object;
      for (const auto& member : node) object.emplace_back(member.first.as<std::string>(), convert(member.second));
      return Value{std::move(object)};
    }
    case YAML::NodeType::Sequence: {
      List list;
      for (const auto& element : node) list.push_back(convert(element));
      return Value{std::move(list)};
    }
    case YAML::NodeType::Scalar:
      // yaml-cpp tags quoted scalars "!": those are texts whatever they hold.
      if (node.Tag() == "!") return makeText(node.Scalar());
      return plainScalar(node.Scalar());
    default: return Value{};
  }
}

}  // namespace

std::expected<Value, Error> readYaml(std::string_view text, std::string_view file) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    return convert(root);
  } catch (const YAML::Exception& error) {
    return std::unexpected(makeError(fmt::format("{}: line {}: {}", file, error.mark.line + 1, error.msg)));
  }
}

bool yamlSupported() { return true; }

}  // namespace quillon::config

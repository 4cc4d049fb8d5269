/*
 * Loads a document with yaml-cpp and converts its nodes recursively into the common value tree.
 * The library leaves scalars as text, so their types are decided here: quoted ones stay text,
 * tagged ones must fit their tag, and plain ones are tried against the core forms in a fixed
 * order. Problems found on the way are thrown as YAML exceptions, like the library's own, and
 * readYaml turns them into one Error with file and line.
 */
#include "config/readers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace quillon::config {

namespace {

// Plain scalars are resolved by the YAML 1.2 core schema. The checks are written out rather than as
// std::regex, whose matching recurses once per character and overflows the stack on a long scalar.
bool allOf(std::string_view text, bool (*digit)(char)) {
  // Empty text fails, so a bare "0x" or a lone sign is not taken for an integer.
  if (text.empty()) return false;
  for (const char c : text) {
    if (!digit(c)) return false;
  }
  return true;
}
bool isDecimal(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view withoutSign(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return text;
}

// [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+; nothing when the text is no integer or does not fit.
std::optional<Value> coreInteger(std::string_view text) {
  int base = 10;
  std::string_view digits = withoutSign(text);
  // Read from the full text, since digits has already lost its sign.
  const bool negative = !text.empty() && text.front() == '-';
  // The prefix must open the text, so the octal and hexadecimal forms take no sign: "-0x1F" ends
  // up as nullopt. A leading zero alone changes nothing, and "010" is decimal 10.
  if (text.starts_with("0o") && allOf(text.substr(2), isOctal)) {
    base = 8;
    digits = text.substr(2);
  } else if (text.starts_with("0x") && allOf(text.substr(2), isHex)) {
    base = 16;
    digits = text.substr(2);
  } else if (!allOf(digits, isDecimal)) {
    return std::nullopt;
  }
  // Parsed unsigned because the smallest int64 has a magnitude one above the largest, which a
  // signed parse without the sign could not hold.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // -9223372036854775808 is returned as a constant: its magnitude does not fit int64, so it cannot
  // be cast and then negated.
  if (negative) return Value{magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude)};
  return Value{static_cast<std::int64_t>(magnitude)};
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, and the infinities and not-a-number.
std::optional<Value> coreNumber(std::string_view text) {
  const std::string_view unsigned_ = withoutSign(text);
  if (unsigned_ == ".inf" || unsigned_ == ".Inf" || unsigned_ == ".INF") {
    return Value{text.front() == '-' ? -HUGE_VAL : HUGE_VAL};
  }
  // Compared with the sign still on, unlike the infinities: "-.nan" is no number.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return Value{std::nan("")};
  std::string_view rest = unsigned_;
  const auto skipDigits = [&] {
    std::size_t n = 0;
    while (n < rest.size() && isDecimal(rest[n])) ++n;
    rest.remove_prefix(n);
    return n;
  };
  // Counts the digits on both sides of the point. One side may be empty, as in "5." or ".5", but
  // not both.
  std::size_t mantissa = skipDigits();
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    const std::size_t fraction = skipDigits();
    if (mantissa == 0 && fraction == 0) return std::nullopt;
    mantissa += fraction;
  }
  if (mantissa == 0) return std::nullopt;
  if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
    rest = withoutSign(rest.substr(1));
    if (skipDigits() == 0) return std::nullopt;
  }
  // Anything left over makes it text, such as the second point in "1.2.3".
  if (!rest.empty()) return std::nullopt;
  // strtod, not stod: a number beyond double's range is infinity (or 0), not an exception.
  return Value{std::strtod(std::string(text).c_str(), nullptr)};
}

std::optional<Value> coreTruth(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return Value{true};
  if (text == "false" || text == "False" || text == "FALSE") return Value{false};
  return std::nullopt;
}

bool coreNothing(std::string_view text) { return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL"; }

// The order decides the type. Integers go before numbers because coreNumber accepts "12" too. An
// integer too large for int64 fails the first and becomes a floating-point value in the second.
// What matches no form is text.
Value plainScalar(const std::string& text) {
  if (coreNothing(text)) return Value{};
  if (auto truth = coreTruth(text)) return *truth;
  if (auto integer = coreInteger(text)) return *integer;
  if (auto number = coreNumber(text)) return *number;
  return makeText(text);
}

// Throws with the node's position, which readYaml needs for the line in its message. Call it only
// below readYaml's try block.
[[noreturn]] void refuse(const YAML::Node& node, const std::string& why) { throw YAML::ParserException(node.Mark(), why); }

// A scalar with one of the core schema's tags is what the tag says, or an error where it cannot be.
Value taggedScalar(const YAML::Node& node, std::string_view tag) {
  const std::string& text = node.Scalar();
  // Keeps the characters as written, so !!str 007 stays "007".
  if (tag == "str") return makeText(text);
  std::optional<Value> value;
  if (tag == "int") value = coreInteger(text);
  if (tag == "float") value = coreInteger(text) ? coreNumber(text + ".0") : coreNumber(text);
  if (tag == "bool") value = coreTruth(text);
  if (tag == "null" && coreNothing(text)) value = Value{};
  // Also reached for a core tag that has no branch above, since value is then still empty.
  if (!value) refuse(node, fmt::format("\"{}\" is not a value of the tag !!{}", text, tag));
  return *value;
}

// Bounds the recursion of convert. The root has depth 0, so a node at depth 64 is still accepted
// and one at 65 is refused.
constexpr std::size_t kMaxDepth = 64;

Value convert(const YAML::Node& node, std::size_t depth) {
  if (depth > kMaxDepth) refuse(node, fmt::format("lists and maps nest deeper than {} levels", kMaxDepth));
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Object object;
      // Keys are taken as text without resolving their form, so 8080: and true: become "8080" and
      // "true". A list or map as key makes as() throw, which readYaml reports.
      for (const auto& member : node) object.emplace_back(member.first.as<std::string>(), convert(member.second, depth + 1));
      return Value{std::move(object)};
    }
    case YAML::NodeType::Sequence: {
      List list;
      for (const auto& element : node) list.push_back(convert(element, depth + 1));
      return Value{std::move(list)};
    }
    case YAML::NodeType::Scalar: {
      // yaml-cpp tags quoted scalars "!" and plain ones "?": those are texts, these resolved by their form.
      const std::string& tag = node.Tag();
      constexpr std::string_view kCore = "tag:yaml.org,2002:";
      if (tag == "!") return makeText(node.Scalar());
      // Passes on only the part after the prefix, "int" for tag:yaml.org,2002:int.
      if (tag.starts_with(kCore)) return taggedScalar(node, std::string_view(tag).substr(kCore.size()));
      if (tag != "?" && !tag.empty()) refuse(node, fmt::format("unknown tag {}", tag));
      return plainScalar(node.Scalar());
    }
    // Null nodes end here, among them the root of an empty document, which is therefore an empty
    // value and no error.
    default: return Value{};
  }
}

}  // namespace

std::expected<Value, Error> readYaml(std::string_view text, std::string_view file) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    return convert(root, 0);
  } catch (const YAML::Exception& error) {
    // yaml-cpp counts lines from 0.
    return std::unexpected(makeError(fmt::format("{}: line {}: {}", file, error.mark.line + 1, error.msg)));
  }
}

}  // namespace quillon::config

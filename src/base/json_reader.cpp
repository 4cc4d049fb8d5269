#include "base/json_reader.hpp"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace quillon {

namespace {

Value convert(const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null: return Value{};
    case boost::json::kind::bool_: return Value{json.get_bool()};
    case boost::json::kind::int64: return Value{json.get_int64()};
    case boost::json::kind::uint64: {
      const auto number = json.get_uint64();
      if (number <= static_cast<std::uint64_t>(INT64_MAX)) return Value{static_cast<std::int64_t>(number)};
      return Value{static_cast<double>(number)};
    }
    case boost::json::kind::double_: return Value{json.get_double()};
    case boost::json::kind::string: return makeText(std::string(json.get_string()));
    case boost::json::kind::array: {
      List list;
      list.reserve(json.get_array().size());
      for (const auto& element : json.get_array()) list.push_back(convert(element));
      return Value{std::move(list)};
    }
    case boost::json::kind::object: {
      Object object;
      object.reserve(json.get_object().size());
      for (const auto& member : json.get_object()) object.emplace_back(std::string(member.key()), convert(member.value()));
      return Value{std::move(object)};
    }
  }
  return Value{};
}

// A parser for one value that is converted and then dropped, as every value here is: its work space and
// the parsed value's storage are on the stack up to a few KiB (a Kavrano answer, a short config.json),
// on the heap only beyond, and all of it goes at once with the parser. The stream parser reads a whole
// text that may come in parts; the plain one reads the first value of a text it has whole, and, told that
// nothing more comes, never saves its state on the heap to wait for more, as the stream parser does at the
// end of every value.
template <class Parser>
struct ScratchParser {
  ScratchParser() { parser.reset(&storage); }
  ScratchParser(const ScratchParser&) = delete;
  ScratchParser& operator=(const ScratchParser&) = delete;

  // In this order: the buffers outlive what is built in them.
  unsigned char work[1024];
  unsigned char values[4096];
  boost::json::monotonic_resource storage{values, sizeof values};
  Parser parser{{}, {}, work, sizeof work};
};

}  // namespace

std::expected<Value, Error> readJson(std::string_view text, std::string_view file) {
  ScratchParser<boost::json::stream_parser> scratch;
  auto& parser = scratch.parser;
  boost::system::error_code error;
  const std::size_t consumed = parser.write(text.data(), text.size(), error);
  if (!error) parser.finish(error);
  if (error) {
    // The parser stops at the offending byte; its line is what an administrator looks for.
    const auto stop = text.substr(0, std::min(consumed, text.size()));
    const auto line = 1 + std::count(stop.begin(), stop.end(), '\n');
    return std::unexpected(makeError(fmt::format("{}: line {}: {}", file, line, error.message())));
  }
  return convert(parser.release());
}

std::expected<Value, Error> readFirstJsonValue(std::string_view text) { return readFirstJsonValueWhole(text).value; }

FirstJsonValue readFirstJsonValueWhole(std::string_view text) {
  ScratchParser<boost::json::parser> scratch;
  auto& parser = scratch.parser;
  boost::system::error_code error;
  // write_some stops at the end of the first complete value; a text that ends before it is incomplete.
  parser.write_some(text.data(), text.size(), error);
  if (error) {
    const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    return {std::unexpected(makeError(error.message())), error == boost::json::error::incomplete && !blank};
  }
  return {convert(parser.release()), false};
}

}  // namespace quillon

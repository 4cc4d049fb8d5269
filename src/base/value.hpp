// A JSON-shaped tree of values: objects, lists, texts, numbers, truth values and nothing. The configuration
// readers produce it and the decoder reads it; the web answers are written from it. Objects keep their
// members in order.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillon {

struct Value;
using List = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

struct Value {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Object> data;

  [[nodiscard]] bool isNothing() const { return std::holds_alternative<std::monostate>(data); }
  [[nodiscard]] const Object* object() const { return std::get_if<Object>(&data); }
  [[nodiscard]] Object* object() { return std::get_if<Object>(&data); }
  [[nodiscard]] const List* list() const { return std::get_if<List>(&data); }
  [[nodiscard]] const std::string* text() const { return std::get_if<std::string>(&data); }
  [[nodiscard]] const std::int64_t* integer() const { return std::get_if<std::int64_t>(&data); }
  [[nodiscard]] const double* number() const { return std::get_if<double>(&data); }
  [[nodiscard]] const bool* truth() const { return std::get_if<bool>(&data); }
};

[[nodiscard]] inline Value makeText(std::string text) { return Value{std::move(text)}; }
[[nodiscard]] inline Value makeObject() { return Value{Object{}}; }

// What kind of value this is, in words for messages: "text", "integer", "list", ...
[[nodiscard]] std::string_view kindName(const Value& value);

// The last member whose name equals `name` in any mix of upper and lower case; null when there is none.
// The last wins because in every format a later line overrides an earlier one.
[[nodiscard]] const Value* findMember(const Object& object, std::string_view name);
[[nodiscard]] Value* findMember(Object& object, std::string_view name);

// Sets root.a.b.c = value for the path {a, b, c}, creating objects on the way. Names on the path match
// without regard to case, so "storages.0.path" and "Storages.0.Mandant" meet in one object. Fails with a
// message when a part of the path already holds a value that is not an object.
[[nodiscard]] std::expected<void, std::string> setPath(Object& root, std::span<const std::string> path, Value value);

// Splits "a.b.c" at the dots; empty parts are kept so that the caller can reject them.
[[nodiscard]] std::vector<std::string> splitDotted(std::string_view key);

}  // namespace quillon

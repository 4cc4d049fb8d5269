#include "base/value.hpp"

#include <utility>

#include <algorithm>

namespace quillon {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string_view kindName(const Value& value) {
  switch (value.data.index()) {
    case 0: return "nothing";
    case 1: return "truth value";
    case 2: return "integer";
    case 3: return "number";
    case 4: return "text";
    case 5: return "list";
    default: return "object";
  }
}

const Value* findMember(const Object& object, std::string_view name) {
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (equalsIgnoringCase(it->first, name)) return &it->second;
  }
  return nullptr;
}

Value* findMember(Object& object, std::string_view name) {
  return const_cast<Value*>(findMember(std::as_const(object), name));
}

std::expected<void, std::string> setPath(Object& root, std::span<const std::string> path, Value value) {
  // Every reader nests through here; a key of thousands of dots must not make a tree whose recursive
  // destruction exhausts the stack.
  constexpr std::size_t kMaxDepth = 64;
  if (path.size() > kMaxDepth) return std::unexpected("key nests deeper than " + std::to_string(kMaxDepth) + " levels");
  Object* current = &root;
  std::string walked;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& name = path[i];
    if (name.empty()) return std::unexpected("empty name in key \"" + walked + "\"");
    walked += (walked.empty() ? "" : ".") + name;
    Value* existing = findMember(*current, name);
    if (i + 1 == path.size()) {
      if (existing != nullptr) {
        if (existing->object() != nullptr) return std::unexpected("\"" + walked + "\" is already a group of keys");
        *existing = std::move(value);
      } else {
        current->emplace_back(name, std::move(value));
      }
      return {};
    }
    if (existing == nullptr) {
      current->emplace_back(name, makeObject());
      existing = &current->back().second;
    }
    current = existing->object();
    if (current == nullptr) return std::unexpected("\"" + walked + "\" already holds a value");
  }
  return {};
}

std::vector<std::string> splitDotted(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace quillon

// A member of a read object by its name in any case, or null: how the reader tests look into what they read.
#pragma once

#include <string_view>

#include "base/value.hpp"

namespace quillon::testing {

inline const Value* member(const Value& value, std::string_view name) {
  return value.object() == nullptr ? nullptr : findMember(*value.object(), name);
}

}  // namespace quillon::testing

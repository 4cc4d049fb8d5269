#include "platform/system_error.hpp"

namespace quillon::platform {

Error systemError(std::string_view what, SystemCode code) {
  std::string text(what);
  text += ": ";
  text += systemMessage(code);
  return makeError(std::move(text), systemErrorKind(code));
}

}  // namespace quillon::platform

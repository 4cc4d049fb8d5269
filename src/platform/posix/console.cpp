#include "platform/platform.hpp"

#include <cstdio>

namespace quillon::platform {

void writeStandard(StandardStream stream, std::string_view utf8) {
  std::FILE* file = stream == StandardStream::Output ? stdout : stderr;
  std::fwrite(utf8.data(), 1, utf8.size(), file);
  std::fflush(file);
}

}  // namespace quillon::platform

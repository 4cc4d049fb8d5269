#include "platform/platform.hpp"

#include <atomic>
#include <cstdio>
#include <random>

namespace quillon::platform {

std::filesystem::path temporarySibling(const std::filesystem::path& target) {
  static std::atomic<unsigned long long> counter{0};
  static const unsigned long long salt = std::random_device{}();
  const unsigned long long unique = salt ^ (++counter * 0x9E3779B97F4A7C15ull);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", unique);
  auto sibling = target;
  sibling += suffix;
  return sibling;
}

std::expected<void, Error> writeFileReplacing(const std::filesystem::path& target, std::string_view bytes,
                                              unsigned mode) {
  const auto temporary = temporarySibling(target);
  auto file = OutputFile::createNew(temporary, mode);
  if (!file) return std::unexpected(file.error());
  std::expected<void, Error> done = file->write(bytes);
  if (done) done = file->flushToDisk();
  if (done) done = file->close();
  if (done) done = replaceFile(temporary, target);
  if (!done) {
    (void)file->close();
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  return done;
}

}  // namespace quillon::platform

// libFuzzer target for the configuration readers and the decoder: the first byte picks the format, the rest
// is the file's bytes, decoded as the service decodes them. No reader may crash, hang or read out of bounds,
// whatever the administrator wrote.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/configuration.hpp"
#include "config/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kExtensions[] = {"json", "toml", "yaml", "properties", "env", "ini", "hcl"};
  const auto extension = kExtensions[data[0] % (sizeof kExtensions / sizeof kExtensions[0])];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto value = quillon::config::readConfigBytes(text, extension, "config.fuzz");
  if (value) (void)quillon::decodeConfiguration(*value);
  (void)quillon::readFirstJsonValue(text);
  return 0;
}

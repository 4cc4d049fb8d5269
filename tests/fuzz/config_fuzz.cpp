// libFuzzer target for the configuration readers and the decoder: the first byte picks the format, the rest
// is the file. No reader may crash, hang or read out of bounds, whatever the administrator wrote.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/configuration.hpp"
#include "config/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr quillon::config::Reader kReaders[] = {
      quillon::config::readJson,       quillon::config::readToml,   quillon::config::readYaml,
      quillon::config::readProperties, quillon::config::readDotenv, quillon::config::readIni,
      quillon::config::readHcl,
  };
  const auto reader = kReaders[data[0] % (sizeof kReaders / sizeof kReaders[0])];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto value = reader(text, "config.fuzz");
  if (value) (void)quillon::decodeConfiguration(*value);
  (void)quillon::config::readFirstJsonValue(text);
  return 0;
}

/*
 * Looks up the reader for a file extension, decodes the bytes to UTF-8 and returns that reader's
 * value or error unchanged. The lookup comes first, so an unknown extension fails before any
 * decoding. Extensions match exactly, so "JSON" finds no reader.
 */
#include "config/readers.hpp"

#include "config/text_encoding.hpp"

namespace quillon::config {

std::expected<Value, Error> readConfigBytes(std::string_view bytes, std::string_view extension, std::string_view file) {
  const Reader reader = readerFor(extension);
  if (reader == nullptr) return std::unexpected(makeError("unsupported configuration type \"" + std::string(extension) + "\""));
  // Comparing the reader instead of the extension covers all its spellings at once.
  const bool properties = reader == readProperties;
  auto text = decodeConfigText(bytes, file, properties);
  if (!text) return std::unexpected(text.error());
  return reader(*text, file);
}

Reader readerFor(std::string_view extension) {
  if (extension == "json") return readJson;
  if (extension == "toml") return readToml;
  if (extension == "yaml" || extension == "yml") return readYaml;
  if (extension == "properties" || extension == "props" || extension == "prop") return readProperties;
  if (extension == "hcl" || extension == "tfvars") return readHcl;
  if (extension == "dotenv" || extension == "env") return readDotenv;
  if (extension == "ini") return readIni;
  return nullptr;
}

}  // namespace quillon::config

#include "config/readers.hpp"

namespace quillon::config {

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

// One reader per configuration file format. Each turns the file's text into the same value tree; a syntax
// error names the file and, where the format has lines, the line.
#pragma once

#include <expected>
#include <string_view>

#include "base/error.hpp"
#include "base/json_reader.hpp"
#include "base/value.hpp"

namespace quillon::config {

// `file` is the name used in error texts. JSON's reader is base's, which Kavrano's answers share.
using quillon::readJson;
[[nodiscard]] std::expected<Value, Error> readToml(std::string_view text, std::string_view file);
[[nodiscard]] std::expected<Value, Error> readYaml(std::string_view text, std::string_view file);
// Java properties: key=value, key: value or key value; # and ! comments; escapes; continuation lines.
[[nodiscard]] std::expected<Value, Error> readProperties(std::string_view text, std::string_view file);
// KEY=VALUE lines with an optional "export ", quoted or bare values and # comments.
[[nodiscard]] std::expected<Value, Error> readDotenv(std::string_view text, std::string_view file);
// [sections] with key=value or key: value; ; and # comments.
[[nodiscard]] std::expected<Value, Error> readIni(std::string_view text, std::string_view file);
// HCL and .tfvars: attributes, blocks, lists, objects, texts, numbers, truth values.
[[nodiscard]] std::expected<Value, Error> readHcl(std::string_view text, std::string_view file);

// Decodes the bytes and reads them with the reader for `extension`; the file name is for error texts.
// A UTF-8 byte-order mark is skipped, a file with a UTF-16 byte-order mark (what Notepad's "Unicode" and
// PowerShell write) is converted. Bytes that are not UTF-8 are an error with the line, except in a
// properties file, which is then read as ISO-8859-1, as Java reads it.
[[nodiscard]] std::expected<Value, Error> readConfigBytes(std::string_view bytes, std::string_view extension,
                                                          std::string_view file);

// The reader for a file extension without its dot ("json", "yml", ...); null for an unknown one.
using Reader = std::expected<Value, Error> (*)(std::string_view, std::string_view);
[[nodiscard]] Reader readerFor(std::string_view extension);

}  // namespace quillon::config

// Parameters of MIME header values: Content-Type's boundary, Content-Disposition's name and filename.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::web {

struct HeaderValue {
  std::string type;  // "form-data", "multipart/form-data", in lower case
  std::vector<std::pair<std::string, std::string>> parameters;  // names in lower case, values unquoted

  [[nodiscard]] std::optional<std::string> parameter(std::string_view lowerCaseName) const;
};

// Splits `type; a=b; c="d e"`. Values are tokens or quoted strings; inside quotes a backslash escapes only
// a quote or a backslash, so a Windows path sent unescaped by a browser keeps its backslashes.
[[nodiscard]] HeaderValue parseHeaderValue(std::string_view text);

// The file name a part carries: RFC 5987's filename* (UTF-8 or ISO-8859-1) before the plain filename.
// Nothing when the part has neither.
[[nodiscard]] std::optional<std::string> partFileName(const HeaderValue& disposition);

}  // namespace quillon::web

// What the add-in sends: its two session headers and a multipart form with the file. One place for the
// tests that drive a service, so that a form they send differs only where a test means it to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon::testing {

// "kvSessionId: <session>\r\nkvPublicUrl: <url>\r\n".
inline std::string sessionHeaders(std::string_view session, std::string_view url) {
  return "kvSessionId: " + std::string(session) + "\r\nkvPublicUrl: " + std::string(url) + "\r\n";
}

// The header line that announces a form with `boundary`.
inline std::string formContentType(std::string_view boundary = "grenze") {
  return "Content-Type: multipart/form-data; boundary=" + std::string(boundary) + "\r\n";
}

struct FormPart {
  std::string field{};
  std::string content{};
  std::string fileName{};     // empty: a plain field without a filename parameter
  std::string contentType{};  // empty: the part names none
};

// The parts in order, each with its Content-Disposition, and the closing delimiter.
inline std::string multipartForm(const std::vector<FormPart>& parts, std::string_view boundary = "grenze") {
  std::string body;
  for (const auto& part : parts) {
    body += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + part.field + "\"";
    if (!part.fileName.empty()) body += "; filename=\"" + part.fileName + "\"";
    if (!part.contentType.empty()) body += "\r\nContent-Type: " + part.contentType;
    body += "\r\n\r\n" + part.content + "\r\n";
  }
  return body + "--" + std::string(boundary) + "--\r\n";
}

// A form whose only part is the file `fileName` in the field "file".
inline std::string fileForm(std::string_view fileName, std::string_view content, std::string_view boundary = "grenze") {
  return multipartForm({{"file", std::string(content), std::string(fileName)}}, boundary);
}

}  // namespace quillon::testing

// A streaming multipart/form-data parser: bytes in any pieces, events out, memory bounded by the largest
// piece plus one delimiter, whatever the size of the body.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quillon::web {

struct PartHeaders {
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case
  [[nodiscard]] std::string field(std::string_view lowerCaseName) const;
};

class MultipartHandler {
 public:
  virtual ~MultipartHandler() = default;
  // Returns whether the part's content is wanted; an unwanted part is skipped without being kept.
  [[nodiscard]] virtual std::expected<bool, Error> onPartBegin(const PartHeaders& headers) = 0;
  [[nodiscard]] virtual std::expected<void, Error> onPartData(std::string_view bytes) = 0;
  [[nodiscard]] virtual std::expected<void, Error> onPartEnd() = 0;
};

class MultipartParser {
 public:
  explicit MultipartParser(std::string boundary);

  // Feeds the next piece of the body. Errors from the handler end parsing with that error.
  [[nodiscard]] std::expected<void, Error> feed(std::string_view bytes, MultipartHandler& handler);
  // Called at the end of the body: fails unless the closing delimiter has been seen.
  [[nodiscard]] std::expected<void, Error> finish() const;
  [[nodiscard]] bool complete() const { return state_ == State::Epilogue; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Data, Epilogue };
  [[nodiscard]] std::expected<bool, Error> step(MultipartHandler& handler);
  [[nodiscard]] std::expected<bool, Error> skipPreamble();
  [[nodiscard]] std::expected<bool, Error> readDelimiterLineEnd();
  [[nodiscard]] std::expected<bool, Error> readPartHeaders(MultipartHandler& handler);
  [[nodiscard]] std::expected<void, Error> parseHeaderBlock(std::string_view block);
  [[nodiscard]] std::size_t closingDelimiter(bool& complete) const;
  [[nodiscard]] std::expected<bool, Error> readPartData(MultipartHandler& handler);

  std::string delimiter_;  // "\r\n--" + boundary
  std::string pending_;    // bytes not yet consumed
  State state_ = State::Preamble;
  bool wanted_ = false;
  PartHeaders headers_;
};

}  // namespace quillon::web

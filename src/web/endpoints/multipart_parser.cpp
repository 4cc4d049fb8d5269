#include "web/endpoints/multipart_parser.hpp"

#include "base/text.hpp"

namespace quillon::web {

namespace {

// A part header block longer than this is no form a client sends; refusing it bounds memory.
constexpr std::size_t kHeaderLimit = 64 * 1024;

}  // namespace

std::string PartHeaders::field(std::string_view lowerCaseName) const {
  for (const auto& [name, value] : fields) {
    if (name == lowerCaseName) return value;
  }
  return {};
}

// The body starts with "--boundary" without a line break before it; a virtual one makes the first
// delimiter look like every other.
MultipartParser::MultipartParser(std::string boundary) : delimiter_("\r\n--" + boundary), pending_("\r\n") {}

std::expected<void, Error> MultipartParser::feed(std::string_view bytes, MultipartHandler& handler) {
  if (state_ == State::Epilogue) return {};
  pending_.append(bytes);
  for (;;) {
    auto progressed = step(handler);
    if (!progressed) return std::unexpected(progressed.error());
    if (!*progressed) return {};
  }
}

std::expected<void, Error> MultipartParser::finish() const {
  if (state_ != State::Epilogue) return std::unexpected(makeError("multipart: body ends before the closing delimiter"));
  return {};
}

// One step of the machine; false when it needs more bytes.
std::expected<bool, Error> MultipartParser::step(MultipartHandler& handler) {
  switch (state_) {
    case State::Preamble: return skipPreamble();
    case State::AfterDelimiter: return readDelimiterLineEnd();
    case State::Headers: return readPartHeaders(handler);
    case State::Data: return readPartData(handler);
    case State::Epilogue: return false;
  }
  return false;
}

std::expected<bool, Error> MultipartParser::skipPreamble() {
  const auto at = pending_.find(delimiter_);
  if (at == std::string::npos) {
    // Keep only what may be the start of a delimiter.
    if (pending_.size() >= delimiter_.size()) pending_.erase(0, pending_.size() - (delimiter_.size() - 1));
    return false;
  }
  pending_.erase(0, at + delimiter_.size());
  state_ = State::AfterDelimiter;
  return true;
}

// After a delimiter: "--" closes the body, else the line ends (after blanks, transport padding) and a
// part's headers follow.
std::expected<bool, Error> MultipartParser::readDelimiterLineEnd() {
  if (pending_.size() < 2) return false;
  if (pending_.starts_with("--")) {
    pending_.clear();
    state_ = State::Epilogue;
    return false;
  }
  const auto lineEnd = pending_.find("\r\n");
  if (lineEnd == std::string::npos) {
    if (pending_.size() > 256) return std::unexpected(makeError("multipart: malformed delimiter line"));
    return false;
  }
  if (!trimBlanks(std::string_view(pending_).substr(0, lineEnd)).empty()) {
    return std::unexpected(makeError("multipart: malformed delimiter line"));
  }
  pending_.erase(0, lineEnd + 2);
  headers_ = PartHeaders{};
  state_ = State::Headers;
  return true;
}

std::expected<bool, Error> MultipartParser::readPartHeaders(MultipartHandler& handler) {
  if (pending_.starts_with("\r\n")) {
    pending_.erase(0, 2);
  } else {
    const auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (pending_.size() > kHeaderLimit) return std::unexpected(makeError("multipart: part header too large"));
      return false;
    }
    if (auto read = parseHeaderBlock(std::string_view(pending_).substr(0, end)); !read) return std::unexpected(read.error());
    pending_.erase(0, end + 4);
  }
  auto wanted = handler.onPartBegin(headers_);
  if (!wanted) return std::unexpected(wanted.error());
  wanted_ = *wanted;
  state_ = State::Data;
  return true;
}

std::expected<void, Error> MultipartParser::parseHeaderBlock(std::string_view block) {
  while (!block.empty()) {
    const auto lineEnd = block.find("\r\n");
    const std::string_view line = block.substr(0, lineEnd);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(makeError("multipart: malformed part header"));
    headers_.fields.emplace_back(asciiLower(trimBlanks(line.substr(0, colon))), std::string(trimBlanks(line.substr(colon + 1))));
    if (lineEnd == std::string_view::npos) break;
    block.remove_prefix(lineEnd + 2);
  }
  return {};
}

// Where the part's data ends in `pending_`: the first delimiter that "--", a line break or padding
// follows ("--boundaryX" is data); none yet, or `complete` false when the bytes after one have not come.
std::size_t MultipartParser::closingDelimiter(bool& complete) const {
  complete = true;
  std::size_t at = pending_.find(delimiter_);
  while (at != std::string::npos) {
    const std::size_t after = at + delimiter_.size();
    if (pending_.size() < after + 2) {
      complete = false;
      return at;
    }
    const char first = pending_[after];
    const char second = pending_[after + 1];
    if ((first == '-' && second == '-') || (first == '\r' && second == '\n') || first == ' ' || first == '\t') return at;
    at = pending_.find(delimiter_, at + 1);
  }
  return at;
}

std::expected<bool, Error> MultipartParser::readPartData(MultipartHandler& handler) {
  bool complete = true;
  const std::size_t at = closingDelimiter(complete);
  // Everything before a delimiter is data, and without one all but what may be a delimiter's start.
  std::size_t safe = 0;
  if (at != std::string::npos) {
    safe = at;
  } else if (pending_.size() >= delimiter_.size()) {
    safe = pending_.size() - (delimiter_.size() - 1);
  }
  if (wanted_ && safe > 0) {
    if (auto written = handler.onPartData(std::string_view(pending_).substr(0, safe)); !written) {
      return std::unexpected(written.error());
    }
  }
  if (at == std::string::npos || !complete) {
    pending_.erase(0, safe);
    return false;
  }
  pending_.erase(0, at + delimiter_.size());
  if (wanted_) {
    if (auto ended = handler.onPartEnd(); !ended) return std::unexpected(ended.error());
  }
  state_ = State::AfterDelimiter;
  return true;
}

}  // namespace quillon::web

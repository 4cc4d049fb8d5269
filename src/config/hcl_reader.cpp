#include "config/readers.hpp"

#include <charconv>

#include <fmt/format.h>

#include "config/text.hpp"

namespace quillon::config {

namespace {

// A recursive-descent reader for the part of HCL that settings files use:
//   body      := ( item [","] )*
//   item      := key ("=" | ":") value  |  identifier label* "{" body "}"
//   value     := text | heredoc | number | true | false | null | "[" values "]" | "{" body "}"
// Comments: "#" and "//" to the end of the line, "/* ... */". Repeated blocks of one name make a list.
// Nesting is bounded, so that no file can exhaust the stack.
class HclParser {
 public:
  HclParser(std::string_view text, std::string_view file) : text_(text), file_(file) {}

  std::expected<Value, Error> document() {
    auto body = parseBody(false);
    if (!body) return std::unexpected(body.error());
    skipSpace();
    if (openCommentLine_ != 0) return fail("");
    if (pos_ < text_.size()) return fail("unexpected character");
    return std::move(*body);
  }

 private:
  std::unexpected<Error> fail(std::string_view why) const {
    // A comment that is never closed hides the rest of the file; whatever went wrong after it, that is why.
    if (openCommentLine_ != 0) {
      return std::unexpected(makeError(fmt::format("{}: line {}: /* comment is never closed", file_, openCommentLine_)));
    }
    return std::unexpected(makeError(fmt::format("{}: line {}: {}", file_, line_, why)));
  }

  // Counts one level of lists, objects and blocks while it lives; deeper than kMaxDepth is an error, not a
  // stack that runs out.
  class Nested {
   public:
    explicit Nested(HclParser& parser) : parser_(parser) { ++parser_.depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    ~Nested() { --parser_.depth_; }
    bool tooDeep() const { return parser_.depth_ > kMaxDepth; }

   private:
    HclParser& parser_;
  };
  static constexpr std::size_t kMaxDepth = 64;

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  void advance() {
    if (text_[pos_] == '\n') ++line_;
    ++pos_;
  }

  void skipSpace() {
    while (!atEnd()) {
      const char c = peek();
      if (isBlank(c) || c == '\n') {
        advance();
      } else if (c == '#' || (c == '/' && text_.substr(pos_, 2) == "//")) {
        while (!atEnd() && peek() != '\n') advance();
      } else if (c == '/' && text_.substr(pos_, 2) == "/*") {
        const std::size_t opened = line_;
        advance();
        advance();
        while (!atEnd() && text_.substr(pos_, 2) != "*/") advance();
        if (atEnd()) {
          openCommentLine_ = opened;
        } else {
          advance();
          advance();
        }
      } else {
        return;
      }
    }
  }

  static bool isIdentifierStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
  static bool isIdentifierPart(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9') || c == '-'; }

  std::string identifier() {
    const std::size_t start = pos_;
    while (!atEnd() && isIdentifierPart(peek())) advance();
    return std::string(text_.substr(start, pos_ - start));
  }

  std::expected<std::string, Error> quoted() {
    advance();  // the opening quote
    std::string out;
    while (!atEnd() && peek() != '"') {
      const char c = peek();
      if (c == '\n') return fail("line break inside a text");
      advance();
      // "$${" and "%%{" are HCL's way to write a literal "${" and "%{" where a template would begin.
      if ((c == '$' || c == '%') && peek() == c && text_.substr(pos_ + 1, 1) == "{") {
        out += c;
        advance();
        continue;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) break;
      const char escaped = peek();
      advance();
      switch (escaped) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          const std::size_t digits = escaped == 'u' ? 4 : 8;
          const long code = hexValue(text_.substr(pos_), digits);
          if (code < 0 || code > 0x10FFFF) return fail("malformed unicode escape");
          for (std::size_t i = 0; i < digits; ++i) advance();
          appendUtf8(out, static_cast<char32_t>(code));
          break;
        }
        default: return fail(fmt::format("unknown escape \\{}", escaped));
      }
    }
    if (atEnd()) return fail("missing closing quote");
    advance();
    return out;
  }

  // <<MARKER or <<-MARKER, then lines up to one that holds only the marker.
  std::expected<std::string, Error> heredoc() {
    pos_ += 2;
    const bool indented = peek() == '-';
    if (indented) advance();
    const std::string marker = identifier();
    if (marker.empty()) return fail("heredoc without a marker");
    while (!atEnd() && peek() != '\n') advance();
    if (atEnd()) return fail("heredoc without an end");
    advance();
    std::string out;
    while (!atEnd()) {
      const auto end = text_.find('\n', pos_);
      std::string_view line = text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
      const std::string_view bare = trimBlanks(line, kLineBlanks);
      const bool last = bare == marker;
      while (!atEnd() && peek() != '\n') advance();
      if (!atEnd()) advance();
      if (last) return out;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out += indented ? std::string(trimBlanks(line, kLineBlanks)) : std::string(line);
      out += '\n';
    }
    return fail(fmt::format("heredoc {} has no end", marker));
  }

  std::expected<Value, Error> number() {
    const std::size_t start = pos_;
    if (peek() == '-' || peek() == '+') advance();
    bool fraction = false;
    while (!atEnd()) {
      const char c = peek();
      if (c >= '0' && c <= '9') {
        advance();
      } else if (c == '.' || c == 'e' || c == 'E' ||
                 ((c == '-' || c == '+') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E'))) {
        fraction = true;
        advance();
      } else {
        break;
      }
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!fraction) {
      std::int64_t integer = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), integer);
      if (error == std::errc() && end == digits.data() + digits.size()) return Value{integer};
    }
    double real = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), real);
    if (error != std::errc() || end != digits.data() + digits.size()) return fail("malformed number");
    return Value{real};
  }

  std::expected<Value, Error> parseValue() {
    skipSpace();
    const char c = peek();
    if (c == '"') {
      auto text = quoted();
      if (!text) return std::unexpected(text.error());
      return makeText(std::move(*text));
    }
    if (c == '<' && text_.substr(pos_, 2) == "<<") {
      auto text = heredoc();
      if (!text) return std::unexpected(text.error());
      return makeText(std::move(*text));
    }
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') return number();
    if (c == '[' || c == '{') {
      const Nested level(*this);
      if (level.tooDeep()) return fail(fmt::format("lists, objects and blocks nest deeper than {} levels", kMaxDepth));
      if (c == '{') {
        advance();
        auto body = parseBody(true);
        if (!body) return body;
        return std::move(*body);
      }
      advance();
      List list;
      for (;;) {
        skipSpace();
        if (peek() == ']') break;
        auto element = parseValue();
        if (!element) return element;
        list.push_back(std::move(*element));
        skipSpace();
        if (peek() == ',') {
          advance();
        } else if (peek() != ']') {
          return fail("expected , or ] in a list");
        }
      }
      advance();
      return Value{std::move(list)};
    }
    if (isIdentifierStart(c)) {
      const std::string word = identifier();
      if (word == "true") return Value{true};
      if (word == "false") return Value{false};
      if (word == "null") return Value{};
      return fail(fmt::format("unexpected word {}", word));
    }
    return fail("expected a value");
  }

  // Blocks add to what the body holds under their name: the first one is an object, a second one of the
  // same name turns it into a list of both.
  static void addBlock(Object& body, const std::vector<std::string>& path, Value block) {
    Object* into = &body;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      Value* found = findMember(*into, path[i]);
      if (found == nullptr || found->object() == nullptr) {
        into->emplace_back(path[i], makeObject());
        into = into->back().second.object();
      } else {
        into = found->object();
      }
    }
    const std::string& name = path.back();
    Value* existing = findMember(*into, name);
    if (existing == nullptr) {
      into->emplace_back(name, std::move(block));
    } else if (auto* list = std::get_if<List>(&existing->data)) {
      list->push_back(std::move(block));
    } else if (existing->object() != nullptr) {
      List both;
      both.push_back(std::move(*existing));
      both.push_back(std::move(block));
      *existing = Value{std::move(both)};
    } else {
      *existing = std::move(block);
    }
  }

  // A quoted name or label, or an identifier.
  std::expected<std::string, Error> name() {
    if (peek() == '"') return quoted();
    return identifier();
  }

  // A block: its name, any labels, then its body.
  std::expected<void, Error> parseBlock(Object& body, std::string key) {
    std::vector<std::string> path{key};
    while (peek() == '"' || isIdentifierStart(peek())) {
      auto label = name();
      if (!label) return std::unexpected(label.error());
      path.push_back(std::move(*label));
      if (path.size() > kMaxDepth) return fail(fmt::format("a block with more than {} labels", kMaxDepth - 1));
      skipSpace();
    }
    if (peek() != '{') return fail(fmt::format("expected = or {{ after {}", key));
    const Nested level(*this);
    if (level.tooDeep()) return fail(fmt::format("lists, objects and blocks nest deeper than {} levels", kMaxDepth));
    advance();
    auto block = parseBody(true);
    if (!block) return std::unexpected(block.error());
    addBlock(body, path, std::move(*block));
    return {};
  }

  std::expected<Value, Error> parseBody(bool braced) {
    Object body;
    for (;;) {
      skipSpace();
      if (atEnd()) {
        if (braced) return fail("missing closing }");
        break;
      }
      if (braced && peek() == '}') {
        advance();
        break;
      }
      if (peek() != '"' && !isIdentifierStart(peek())) return fail("expected a name");
      auto key = name();
      if (!key) return std::unexpected(key.error());
      skipSpace();
      if (peek() == '=' || peek() == ':') {
        advance();
        auto value = parseValue();
        if (!value) return value;
        const std::string path[] = {*key};
        if (auto set = setPath(body, path, std::move(*value)); !set) return fail(set.error());
      } else if (auto block = parseBlock(body, std::move(*key)); !block) {
        return std::unexpected(block.error());
      }
      skipSpace();
      if (peek() == ',') advance();
    }
    return Value{std::move(body)};
  }

  std::string_view text_;
  std::string_view file_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t openCommentLine_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<Value, Error> readHcl(std::string_view text, std::string_view file) {
  return HclParser(text, file).document();
}

}  // namespace quillon::config

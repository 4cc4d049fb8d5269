#include "base/json_writer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

namespace quillon {

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) { length = 2; code = lead & 0x1F; }
  else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; code = lead & 0x0F; }
  else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; code = lead & 0x07; }
  else return 0;
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

class Writer {
 public:
  Writer(std::string& out, std::string_view indent) : indent_(indent), out_(out) {}

  void write(const Value& value, std::size_t depth) {
    if (value.isNothing()) {
      out_ += "null";
    } else if (const auto* truth = value.truth()) {
      out_ += *truth ? "true" : "false";
    } else if (const auto* integer = value.integer()) {
      out_ += std::to_string(*integer);
    } else if (const auto* number = value.number()) {
      out_ += fmt::format("{}", *number);
    } else if (const auto* text = value.text()) {
      appendJsonString(out_, *text);
    } else if (const auto* list = value.list()) {
      writeContainer('[', ']', list->size(), depth, [&](std::size_t i) { write((*list)[i], depth + 1); });
    } else if (const auto* object = value.object()) {
      writeContainer('{', '}', object->size(), depth, [&](std::size_t i) {
        appendJsonString(out_, (*object)[i].first);
        out_ += indent_.empty() ? ":" : ": ";
        write((*object)[i].second, depth + 1);
      });
    }
  }

 private:
  template <class WriteItem>
  void writeContainer(char open, char close, std::size_t count, std::size_t depth, WriteItem writeItem) {
    out_ += open;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out_ += ',';
      newline(depth + 1);
      writeItem(i);
    }
    if (count > 0) newline(depth);
    out_ += close;
  }

  void newline(std::size_t depth) {
    if (indent_.empty()) return;
    out_ += '\n';
    for (std::size_t i = 0; i < depth; ++i) out_ += indent_;
  }

  std::string_view indent_;
  std::string& out_;
};

// The bytes written as they are: one look-up a byte.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x80; ++byte) plain[byte] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // Most text needs no escape: its runs are copied whole.
    const auto plain =
        std::find_if(text.begin(), text.end(), [](char c) { return !kPlainBytes[static_cast<unsigned char>(c)]; });
    out.append(text.begin(), plain);
    text.remove_prefix(static_cast<std::size_t>(plain - text.begin()));
    if (text.empty()) break;
    const char c = text.front();
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = utf8Length(text);
      if (length == 0) {
        out += "\\ufffd";
        text.remove_prefix(1);
        continue;
      }
      const std::string_view sequence = text.substr(0, length);
      // U+2028 and U+2029 end lines in JavaScript; escaped, the text stays one line there too.
      if (sequence == "\xE2\x80\xA8") out += "\\u2028";
      else if (sequence == "\xE2\x80\xA9") out += "\\u2029";
      else out += sequence;
      text.remove_prefix(length);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (byte < 0x20) {
          out += fmt::format("\\u{:04x}", byte);
        } else {
          out += c;
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
}

std::string encodeJson(const Value& value, std::string_view indent) {
  std::string out;
  appendJson(out, value, indent);
  return out;
}

void appendJson(std::string& out, const Value& value, std::string_view indent) {
  Writer(out, indent).write(value, 0);
}

}  // namespace quillon

#include "config/configuration.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace quillon {

namespace {

constexpr std::int64_t kLastPort = 65535;

// Texts of numbers as "%v" prints them: integers in decimal, other numbers in their shortest form.
std::string numberText(double number) { return fmt::format("{}", number); }

std::string quotedValue(const Value& value) {
  if (const auto* text = value.text()) return fmt::format(" \"{}\"", *text);
  if (const auto* integer = value.integer()) return fmt::format(" {}", *integer);
  if (const auto* number = value.number()) return fmt::format(" {}", *number);
  if (const auto* truth = value.truth()) return *truth ? " true" : " false";
  return "";
}

class Decoder {
 public:
  std::vector<std::string> errors;

  void fail(const std::string& field, const Value& value, std::string_view wanted) {
    errors.push_back(fmt::format("'{}' expected {}, got {}{}", field, wanted, kindName(value), quotedValue(value)));
  }

  // A text field takes texts, numbers and truth values; nothing leaves it empty.
  std::string text(const std::string& field, const Value* value) {
    if (value == nullptr || value->isNothing()) return {};
    if (const auto* text = value->text()) return *text;
    if (const auto* integer = value->integer()) return std::to_string(*integer);
    if (const auto* number = value->number()) return numberText(*number);
    if (const auto* truth = value->truth()) return *truth ? "true" : "false";
    fail(field, *value, "a text");
    return {};
  }

  std::int64_t integer(const std::string& field, const Value* value) {
    if (value == nullptr || value->isNothing()) return 0;
    if (const auto* integer = value->integer()) return *integer;
    if (const auto* number = value->number()) {
      // Cut to the integer part, as long as there is one that fits.
      if (std::isfinite(*number) && std::fabs(*number) < 9.2e18) return static_cast<std::int64_t>(*number);
    } else if (const auto* text = value->text()) {
      std::string_view digits = *text;
      while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
      while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
      if (digits.empty()) return 0;
      // One sign at most: "+-8080" is no number, and must not silently mean "no port".
      if (digits.front() == '+' && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
      std::int64_t parsed = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
      if (error == std::errc() && end == digits.data() + digits.size()) return parsed;
    }
    fail(field, *value, "an integer");
    return 0;
  }

  // Where a list is expected: a list; one value alone, which becomes a list of one; or an object whose
  // member names are all indices ("0", "1", ...), which is how formats without lists write one.
  static std::vector<const Value*> elements(const Value* value) {
    std::vector<const Value*> result;
    if (value == nullptr || value->isNothing()) return result;
    if (const auto* list = value->list()) {
      for (const auto& element : *list) result.push_back(&element);
      return result;
    }
    if (const auto* object = value->object(); object != nullptr && isIndexed(*object)) {
      std::vector<std::pair<unsigned long long, const Value*>> indexed;
      for (const auto& [name, element] : *object) indexed.emplace_back(std::stoull(name), &element);
      std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& entry : indexed) result.push_back(entry.second);
      return result;
    }
    result.push_back(value);
    return result;
  }

 private:
  static bool isIndexed(const Object& object) {
    return !object.empty() && std::all_of(object.begin(), object.end(), [](const Member& member) {
      return !member.first.empty() && member.first.size() < 19 &&
             std::all_of(member.first.begin(), member.first.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
  }
};

}  // namespace

std::string DecodeError::text() const {
  std::string text = fmt::format("{} error(s) decoding:\n", Errors.size());
  for (const auto& message : Errors) text += "\n* " + message;
  return text;
}

std::expected<Configuration, DecodeError> decodeConfiguration(const Value& settings) {
  Decoder decoder;
  Configuration result;
  const Object* root = settings.object();
  if (root == nullptr) {
    if (!settings.isNothing()) decoder.fail("", settings, "an object");
  } else {
    {
      const auto storages = Decoder::elements(findMember(*root, "Storages"));
      for (std::size_t i = 0; i < storages.size(); ++i) {
        const Value& element = *storages[i];
        const std::string field = fmt::format("Storages[{}]", i);
        const Object* entry = element.object();
        if (entry == nullptr) {
          if (!element.isNothing()) decoder.fail(field, element, "an object");
          continue;
        }
        result.StorageCfg.push_back(StorageConfig{
            .Mandant = decoder.text(field + ".Mandant", findMember(*entry, "Mandant")),
            .Path = decoder.text(field + ".Path", findMember(*entry, "Path")),
        });
      }
    }
    const Value* port = findMember(*root, "PortExtension");
    result.PortExtension = decoder.integer("PortExtension", port);
    // Below 1 means "not set"; above the last TCP port nothing could ever listen, so the package must not
    // advertise it either.
    if (result.PortExtension > kLastPort) {
      decoder.fail("PortExtension", *port, "a port up to 65535");
      result.PortExtension = 0;
    }
    {
      const auto urls = Decoder::elements(findMember(*root, "KavranoUrls"));
      for (std::size_t i = 0; i < urls.size(); ++i) {
        std::string url = decoder.text(fmt::format("KavranoUrls[{}]", i), urls[i]);
        if (!url.empty()) result.KavranoUrls.push_back(std::move(url));
      }
    }
  }
  if (!decoder.errors.empty()) return std::unexpected(DecodeError{std::move(decoder.errors)});
  return result;
}

std::int64_t effectivePort(std::int64_t configuredPort) {
  constexpr std::int64_t kDefaultPort = 12333;
  return configuredPort < 1 ? kDefaultPort : configuredPort;
}

}  // namespace quillon

#include "platform/platform.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace quillon::platform {

namespace {

// A temporary sibling's name ends in ".<16 hex digits>.tmp".
constexpr std::string_view kEnd = ".tmp";
constexpr std::size_t kDigits = 16;

}  // namespace

std::filesystem::path temporarySibling(const std::filesystem::path& target) {
  // Another user of the folder sees the temporary name while the upload runs: a name that could be foreseen
  // could be taken first, or uploaded as, and the upload's bytes replaced with someone else's.
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(systemRandom()));
  // Split by hand: on Windows the path algebra of std::filesystem does not know network paths.
  using Native = std::filesystem::path::string_type;
  const Native& whole = target.native();
  const Native separators = {static_cast<Native::value_type>('/'), std::filesystem::path::preferred_separator};
  const auto lastSeparator = whole.find_last_of(separators);
  const Native folder = lastSeparator == Native::npos ? Native() : whole.substr(0, lastSeparator + 1);
  auto name = lastSeparator == Native::npos ? whole : whole.substr(lastSeparator + 1);
  // A name may be as long as the file system allows; the temporary one has to fit as well, so it keeps
  // only the start of a long name, cut between two characters.
  constexpr std::size_t kKept = 200;
  if (name.size() > kKept) {
    std::size_t cut = kKept;
    if constexpr (sizeof(name[0]) == 1) {
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    } else if (const auto unit = static_cast<std::uint32_t>(name[cut - 1]); unit >= 0xD800 && unit <= 0xDBFF) {
      --cut;
    }
    name.resize(cut);
  }
  std::filesystem::path sibling(folder + name);
  sibling += suffix;
  return sibling;
}

std::string withoutTemporarySuffixes(std::string_view text) {
  constexpr std::size_t kSuffix = 1 + kDigits + kEnd.size();
  std::string kept;
  std::size_t from = 0;
  for (std::size_t at = text.find(kEnd); at != std::string_view::npos; at = text.find(kEnd, at + 1)) {
    const std::size_t end = at + kEnd.size();
    if (end < kSuffix || end - kSuffix < from) continue;
    const std::size_t start = end - kSuffix;
    // The name before the suffix is at least one character, as in every temporary sibling.
    if (start == 0 || !isTemporarySiblingName(text.substr(start - 1, kSuffix + 1))) continue;
    kept.append(text.substr(from, start - from));
    from = end;
  }
  kept.append(text.substr(from));
  return kept;
}

bool isTemporarySiblingName(std::string_view name) {
  if (name.size() < kDigits + 1 + kEnd.size() + 1 || !name.ends_with(kEnd)) return false;
  const std::string_view digits = name.substr(name.size() - kEnd.size() - kDigits, kDigits);
  if (name[name.size() - kEnd.size() - kDigits - 1] != '.') return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<void, Error> writeFileReplacing(const std::filesystem::path& target, std::string_view bytes,
                                              unsigned mode) {
  const auto temporary = temporarySibling(target);
  auto file = OutputFile::createNew(temporary, mode);
  if (!file) return std::unexpected(file.error());
  std::expected<void, Error> done = file->write(bytes);
  if (done) done = file->flushToDisk();
  if (done) done = file->replace(target);
  if (done) return file->close();
  (void)file->close();
  removeFile(temporary);
  return done;
}

}  // namespace quillon::platform

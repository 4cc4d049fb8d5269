#include "platform/file_name_rules.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/windows/win32.hpp"

namespace quillon::platform {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// CON, PRN, AUX, NUL, COM0-9 and LPT0-9, and COM and LPT with a superscript ¹, ² or ³, name devices in every
// folder, whatever extension follows (Microsoft's "Naming Files" lists the 0 too).
bool isDeviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), upper);
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(stem).substr(3);
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\u00B9" || number == "\u00B2" || number == "\u00B3";
}

// NTFS holds names of up to 255 UTF-16 units, counted as the conversion will make them; bytes that are
// not UTF-8 cannot become a name at all (the conversion would put U+FFFD in their place).
std::optional<std::size_t> utf16Length(std::string_view utf8) {
  const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                          nullptr, 0);
  if (units <= 0) return std::nullopt;
  return static_cast<std::size_t>(units);
}

}  // namespace

bool isPlainFileName(std::string_view name) {
  if (!isPlainFileNameAnywhere(name)) return false;
  if (const auto units = utf16Length(name); !units || *units > 255) return false;
  // A colon would write into an alternate data stream; the others cannot stand in a Windows name.
  if (name.find_first_of("<>:\"|?*") != std::string_view::npos) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  return !isDeviceName(name);
}

}  // namespace quillon::platform

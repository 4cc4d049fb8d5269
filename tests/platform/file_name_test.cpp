#include "platform/platform.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace quillon {
namespace {

struct NameCase {
  const char* name;
  std::string_view fileName;
  bool onPosix;
  bool onWindows;
  friend void PrintTo(const NameCase& row, std::ostream* out) { *out << row.name; }
};
const NameCase kNames[] = {
    {"Plain", "bericht.pdf", true, true},
    {"Umlauts", "Prüfbericht März.pdf", true, true},
    {"Empty", "", false, false},
    {"Dot", ".", false, false},
    {"DotDot", "..", false, false},
    {"HiddenFile", ".profile", true, true},
    {"ControlCharacter", "a\x01z.txt", false, false},
    {"Delete", "a\x7Fz.txt", false, false},
    {"Slash", "a/b", false, false},
    {"Backslash", "a\\b", false, false},
    {"ColonMeansAStream", "datei.txt:versteckt", true, false},
    {"Angle", "a<b", true, false},
    {"Question", "was?.txt", true, false},
    {"Star", "*.txt", true, false},
    {"Pipe", "a|b", true, false},
    {"Quote", "a\"b", true, false},
    {"TrailingDot", "datei.", true, false},
    {"TrailingBlank", "datei ", true, false},
    {"Device", "CON", true, false},
    {"DeviceLowerCaseWithExtension", "nul.txt", true, false},
    {"DeviceWithNumber", "COM1.log", true, false},
    {"LptNine", "lpt9", true, false},
    {"ComZeroIsNoDevice", "COM0", true, true},
    {"DeviceAsPartOfAName", "CONTRACT.pdf", true, true},
};

class PlainFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PlainFileName, FollowsTheRulesOfThisSystem) {
  const bool windows = std::filesystem::path::preferred_separator == L'\\';
  EXPECT_EQ(platform::isPlainFileName(GetParam().fileName), windows ? GetParam().onWindows : GetParam().onPosix);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainFileName, ::testing::ValuesIn(kNames),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace quillon

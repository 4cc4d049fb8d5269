#include "platform/platform.hpp"

#include <filesystem>
#include <string>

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
const std::string kLongest(255, 'a');
const std::string kTooLong(256, 'a');
// 128 characters of two bytes each: too long in bytes, short enough in UTF-16.
const std::string kUmlauts = [] {
  std::string name;
  for (int i = 0; i < 128; ++i) name += "ä";
  return name;
}();
const NameCase kNames[] = {
    {"LongestName", kLongest, true, true},
    {"TooLong", kTooLong, false, false},
    {"LongInBytesNotInUtf16", kUmlauts, false, true},
    // Bytes that are no UTF-8 count as nothing, but would become replacement characters on Windows.
    {"StrayContinuationBytes", "\x80\x80\x80.txt", true, false},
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
    // Microsoft's "Naming Files" lists COM0 and LPT0 among the reserved names.
    {"ComZero", "COM0", true, false},
    {"LptZeroWithExtension", "lpt0.txt", true, false},
    {"ComTenIsNoDevice", "COM10", true, true},
    {"DeviceAsPartOfAName", "CONTRACT.pdf", true, true},
    {"SuperscriptCom", "COM\u00B9", true, false},
    {"SuperscriptLptWithExtension", "lpt\u00B3.txt", true, false},
    {"SuperscriptTwoWithBlank", "Com\u00B2 .log", true, false},
    {"SuperscriptFourIsNoDevice", "COM\u2074", true, true},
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

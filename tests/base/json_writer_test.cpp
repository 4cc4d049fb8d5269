#include "base/json_writer.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

struct StringCase {
  const char* name;
  std::string_view text;
  std::string_view json;
  friend void PrintTo(const StringCase& row, std::ostream* out) { *out << row.name; }
};
const StringCase kStringCases[] = {
    {"Plain", "Datei a.pdf wurde abgelegt", R"("Datei a.pdf wurde abgelegt")"},
    {"UmlautsStayUtf8", "Kein Dateipfad für den Mandanten Müller", "\"Kein Dateipfad für den Mandanten Müller\""},
    {"HtmlSpecials", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
    {"Backslash", "C:\\Daten", R"("C:\\Daten")"},
    {"LineBreaksAndTabs", "a\nb\rc\td", R"("a\nb\rc\td")"},
    {"OtherControls", std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
    {"LineSeparators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
    {"InvalidUtf8", "a\xFF" "b\xC3", R"("a\ufffdb\ufffd")"},
    {"OverlongSlash", "\xC0\xAF", R"("\ufffd\ufffd")"},
    {"FourByteSequence", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    {"Empty", "", R"("")"},
};

class JsonString : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonString, IsEscapedForHtmlAndKeptAsUtf8) {
  EXPECT_EQ(encodeJson(makeText(std::string(GetParam().text))), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonString, ::testing::ValuesIn(kStringCases),
                         [](const auto& row) { return std::string(row.param.name); });

Value sample() {
  return Value{Object{
      {"Errors", Value{List{makeText("a"), makeText("b")}}},
      {"Empty", Value{List{}}},
      {"None", Value{Object{}}},
      {"Count", Value{std::int64_t{-3}}},
      {"Ratio", Value{0.5}},
      {"Ok", Value{true}},
      {"Nil", Value{}},
  }};
}

TEST(JsonWriter, CompactHasNoBlanks) {
  EXPECT_EQ(encodeJson(sample()),
            R"({"Errors":["a","b"],"Empty":[],"None":{},"Count":-3,"Ratio":0.5,"Ok":true,"Nil":null})");
}

TEST(JsonWriter, IndentedPutsEachMemberOnItsOwnLine) {
  EXPECT_EQ(encodeJson(sample(), "  "),
            "{\n"
            "  \"Errors\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"Empty\": [],\n"
            "  \"None\": {},\n"
            "  \"Count\": -3,\n"
            "  \"Ratio\": 0.5,\n"
            "  \"Ok\": true,\n"
            "  \"Nil\": null\n"
            "}");
}

}  // namespace
}  // namespace quillon

// The TOML reader: what toml++ reads beyond the settings every format shares.
#include "config/readers.hpp"

#include <string>

#include <gtest/gtest.h>


namespace quillon {
namespace {

// Beyond ASCII is fine wherever TOML allows it: strings of every kind, quoted keys, comments.
TEST(TomlReader, NonAsciiInStringsAndComments) {
  auto value = config::readToml("\xEF\xBB\xBF# Büro\n"
                                "\"Mandant ä\" = \"\\\"ö\"  # für\n"
                                "b = 'C:\\Daten\\ü'\n"
                                "c = \"\"\"zwei \"\"\n"
                                "Zeilen ß\"\"\"\"\"\n"
                                "d = '''\nö'''\n"
                                "e = \"\"\n"
                                "f = \"\\\\\"  # ä\n"
                                "g = \"\"\"Firma \\\n"
                                "      Ärger \\\n"
                                "      \u3042\"\"\"\n",
                                "f.x");
  ASSERT_TRUE(value) << value.error().text;
  ASSERT_NE(value->object(), nullptr);
  const auto text = [&](std::string_view key) { return *findMember(*value->object(), key)->text(); };
  EXPECT_EQ(text("Mandant ä"), "\"ö");
  EXPECT_EQ(text("b"), "C:\\Daten\\ü");
  EXPECT_EQ(text("c"), "zwei \"\"\nZeilen ß\"\"");
  EXPECT_EQ(text("d"), "ö");
  EXPECT_EQ(text("f"), "\\");
  EXPECT_EQ(text("g"), "Firma Ärger \u3042");
}

}  // namespace
}  // namespace quillon

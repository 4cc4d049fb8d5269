// The properties reader, as Java reads such a file.
#include "config/readers.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config/members.hpp"

namespace quillon {
namespace {

using testing::member;

TEST(PropertiesReader, EscapesContinuationsAndSeparators) {
  auto value = config::readProperties(
      "  key\\ with\\ blanks = a\\tb\n"
      "colon:value\n"
      "blank value two\n"
      "multi = one \\\n"
      "        two\\\\\n"
      "after = x\n"
      "emoji = \\ud83d\\ude00\n"
      "# not = a key\n",
      "f");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*member(*value, "key with blanks")->text(), "a\tb");
  EXPECT_EQ(*member(*value, "colon")->text(), "value");
  EXPECT_EQ(*member(*value, "blank")->text(), "value two");
  EXPECT_EQ(*member(*value, "multi")->text(), "one two\\");
  EXPECT_EQ(*member(*value, "after")->text(), "x");
  EXPECT_EQ(*member(*value, "emoji")->text(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(member(*value, "# not"), nullptr);
}

TEST(PropertiesReader, ALoneCarriageReturnEndsALine) {
  auto value = config::readProperties("a=1\rb=2\r\nc=3\r", "f");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*member(*value, "a")->text(), "1");
  EXPECT_EQ(*member(*value, "b")->text(), "2");
  EXPECT_EQ(*member(*value, "c")->text(), "3");
}

}  // namespace
}  // namespace quillon

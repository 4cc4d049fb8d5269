// The dotenv reader: quotes, comments and the backslashes of Windows folders.
#include "config/readers.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config/members.hpp"

namespace quillon {
namespace {

using testing::member;

TEST(DotenvReader, QuotesCommentsAndLinesThatSpan) {
  auto value = config::readDotenv(
      "export A=1\n"
      "B=\"two words\" # comment\n"
      "C='no \\n escape'\n"
      "D=\"line\\none\"\n"
      "E=\"first\nsecond\"\n"
      "F=bare#kept\n"
      "G=\n"
      "H=\"C:\\Daten\\Firma\"\n",
      "f");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*member(*value, "A")->text(), "1");
  EXPECT_EQ(*member(*value, "B")->text(), "two words");
  EXPECT_EQ(*member(*value, "C")->text(), "no \\n escape");
  EXPECT_EQ(*member(*value, "D")->text(), "line\\none");
  EXPECT_EQ(*member(*value, "E")->text(), "first\nsecond");
  EXPECT_EQ(*member(*value, "F")->text(), "bare#kept");
  EXPECT_EQ(*member(*value, "G")->text(), "");
  EXPECT_EQ(*member(*value, "H")->text(), "C:\\Daten\\Firma");
}

// Folders and shares as administrators write them: a backslash inside double quotes is a backslash, but
// for one before a quote that does not end the value.
TEST(DotenvReader, BackslashesInDoubleQuotesStayAsWritten) {
  auto value = config::readDotenv(
      "A=\"C:\\Daten\\neu\"\n"
      "B=\"D:\\transfer\\Firma\"\n"
      "C=\"\\\\server\\share\\Firma\"\n"
      "D=\"C:\\Daten\\Firma\\\"\n"
      "E=\"sagt \\\"hallo\\\"\"  # ok\n"
      "F=\"C:\\Ende\\\" # mit Kommentar\n"
      "G=2\n",
      "f");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*member(*value, "A")->text(), "C:\\Daten\\neu");
  EXPECT_EQ(*member(*value, "B")->text(), "D:\\transfer\\Firma");
  EXPECT_EQ(*member(*value, "C")->text(), "\\\\server\\share\\Firma");
  EXPECT_EQ(*member(*value, "D")->text(), "C:\\Daten\\Firma\\");
  EXPECT_EQ(*member(*value, "E")->text(), "sagt \"hallo\"");
  EXPECT_EQ(*member(*value, "F")->text(), "C:\\Ende\\");
  EXPECT_EQ(*member(*value, "G")->text(), "2");
}

}  // namespace
}  // namespace quillon

// The JSON reader, and what the session query learns from it: whether a record broke off.
#include "base/json_reader.hpp"

#include <string>

#include <gtest/gtest.h>


namespace quillon {
namespace {

// A Kavrano record cut off at any byte is told from one that is whole and from text of another kind.
TEST(JsonRecord, ACutAtAnyByteBreaksOffInsideTheValue) {
  const std::string record = R"({"Benutzer":"u","Datenbank":{"Name":"Mandant A"},"Module":[1,"x"],"Optionen":["a"]})";
  const FirstJsonValue read = readFirstJsonValueWhole(record);
  EXPECT_FALSE(read.brokenOff);
  ASSERT_TRUE(read.value) << read.value.error().text;
  ASSERT_NE(read.value->object(), nullptr);
  EXPECT_EQ(read.value->object()->size(), 4u);
  for (std::size_t length = 1; length < record.size(); ++length) {
    const FirstJsonValue cut = readFirstJsonValueWhole(record.substr(0, length));
    EXPECT_TRUE(cut.brokenOff) << record.substr(0, length);
    EXPECT_FALSE(cut.value) << record.substr(0, length);
  }
  for (const char* whole : {"", "  \r\n", "<html>kein json</html>", "{\"a\":1} und mehr", "4.10", "[]", "{\"a\":}"}) {
    EXPECT_FALSE(readFirstJsonValueWhole(whole).brokenOff) << whole;
  }
  // What reads as a value reads as readFirstJsonValue reads it; what does not, fails with its text.
  EXPECT_TRUE(readFirstJsonValueWhole("{\"a\":1} und mehr").value);
  EXPECT_EQ(readFirstJsonValueWhole("<html>").value.error().text, readFirstJsonValue("<html>").error().text);
}

}  // namespace
}  // namespace quillon

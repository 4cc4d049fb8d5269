// The JSON reader, and what the session query learns from it: whether a record broke off.
#include "base/json_reader.hpp"

#include <string>

#include <gtest/gtest.h>


namespace quillon {
namespace {

// A Kavrano record cut off at any byte is told from one that is whole and from text of another kind.
TEST(JsonRecord, ACutAtAnyByteBreaksOffInsideTheValue) {
  const std::string record = R"({"Benutzer":"u","Datenbank":{"Name":"Mandant A"},"Module":[1,"x"],"Optionen":["a"]})";
  EXPECT_FALSE(endsInsideJsonValue(record));
  for (std::size_t length = 1; length < record.size(); ++length) {
    EXPECT_TRUE(endsInsideJsonValue(record.substr(0, length))) << record.substr(0, length);
  }
  for (const char* whole : {"", "  \r\n", "<html>kein json</html>", "{\"a\":1} und mehr", "4.10", "[]", "{\"a\":}"}) {
    EXPECT_FALSE(endsInsideJsonValue(whole)) << whole;
  }
}

}  // namespace
}  // namespace quillon

// The ini reader: sections and the keys before them.
#include "config/readers.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config/members.hpp"

namespace quillon {
namespace {

using testing::member;

TEST(IniReader, KeysBeforeTheFirstSectionAreTopLevel) {
  auto value = config::readIni("top = 1\n[web] ; the port\nport = 2\nhost = h\n[other] # more\n", "f");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*member(*value, "top")->text(), "1");
  const Value* web = member(*value, "web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(*member(*web, "port")->text(), "2");
  EXPECT_EQ(*member(*web, "host")->text(), "h");
  EXPECT_EQ(member(*web, "top"), nullptr);
}

}  // namespace
}  // namespace quillon

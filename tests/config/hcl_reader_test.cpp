// The HCL reader: blocks, labels and templates.
#include "config/readers.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config/members.hpp"

namespace quillon {
namespace {

using testing::member;

TEST(HclReader, DoubledTemplateMarksStandForThemselves) {
  auto value = config::readHcl("a = \"$${x} %%{y} $$ %% ${z}\"\n", "f");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*member(*value, "a")->text(), "${x} %{y} $$ %% ${z}");
}

TEST(HclReader, LabelsNestAndRepeatedBlocksMakeAList) {
  auto value = config::readHcl(
      "storage \"Firma A\" { path = \"/a\" }\n"
      "storage \"Firma B\" { path = \"/b\" }\n"
      "item { n = 1 }\n"
      "item { n = 2 }\n"
      "item { n = 3 }\n"
      "text = <<EOT\n"
      "  line one\n"
      "EOT\n"
      "real = 1.5e3\n"
      "nested = { inner = [true, false, null] }\n"
      "// done\n",
      "f");
  ASSERT_TRUE(value) << value.error().text;
  const Value* storage = member(*value, "storage");
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(*member(*member(*storage, "Firma B"), "path")->text(), "/b");
  const Value* items = member(*value, "item");
  ASSERT_NE(items, nullptr);
  ASSERT_NE(items->list(), nullptr);
  ASSERT_EQ(items->list()->size(), 3u);
  EXPECT_EQ(*member((*items->list())[2], "n")->integer(), 3);
  EXPECT_EQ(*member(*value, "text")->text(), "  line one\n");
  EXPECT_EQ(*member(*value, "real")->number(), 1500.0);
  const Value* inner = member(*member(*value, "nested"), "inner");
  ASSERT_NE(inner->list(), nullptr);
  EXPECT_TRUE((*inner->list())[2].isNothing());
}

}  // namespace
}  // namespace quillon

// The YAML reader: the core schema's tags and numbers, and input that once ended the service.
#include "config/readers.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config/configuration.hpp"
#include "config/members.hpp"

namespace quillon {
namespace {

using testing::member;

// A number beyond what a double holds is a port out of range, not a failing reader.
TEST(YamlReader, HugeNumberIsAnErrorOfTheField) {
  auto value = config::readYaml("PortExtension: 1e999\nKavranoUrls: [1e-999]\n", "f.x");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_FALSE(decodeConfiguration(*value));
}

// The core schema's tags and integer forms: "!!str 0815" is the tenant "0815", not 815.
TEST(YamlReader, HonoursTheCoreSchemaTagsAndIntegerForms) {
  auto value = config::readYaml(
      "Mandant: !!str 0815\n"
      "hex: 0x46A1\n"
      "octal: 0o17\n"
      "tagged: !!int \"12\"\n"
      "real: !!float 1\n"
      "truth: !!bool TRUE\n"
      "none: !!null ~\n"
      "plain: 0815\n"
      "notHex: 0x\n"
      "long: 123456789012345678901234567890\n",
      "f.x");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*member(*value, "Mandant")->text(), "0815");
  EXPECT_EQ(*member(*value, "hex")->integer(), 18081);
  EXPECT_EQ(*member(*value, "octal")->integer(), 15);
  EXPECT_EQ(*member(*value, "tagged")->integer(), 12);
  EXPECT_EQ(*member(*value, "real")->number(), 1.0);
  EXPECT_EQ(*member(*value, "truth")->truth(), true);
  EXPECT_TRUE(member(*value, "none")->isNothing());
  EXPECT_EQ(*member(*value, "plain")->integer(), 815);
  EXPECT_EQ(*member(*value, "notHex")->text(), "0x");
  EXPECT_NE(member(*value, "long")->number(), nullptr);

  for (const auto& [text, error] : {std::pair{"a: 1\nb: !!int zwölf\n", "f.x: line 2: \"zwölf\" is not a value of the tag !!int"},
                                    std::pair{"b: !!bool yes\n", "f.x: line 1: \"yes\" is not a value of the tag !!bool"},
                                    std::pair{"b: !geheim x\n", "f.x: line 1: unknown tag !geheim"}}) {
    auto refused = config::readYaml(text, "f.x");
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().text, error);
  }
}

TEST(YamlReader, SyntaxErrorNamesTheLine) {
  auto value = config::readYaml("a: 1\nb: [1, 2\n", "f.x");
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().text.starts_with("f.x: line ")) << value.error().text;
}

TEST(YamlReader, DeepNestingAndLongScalarsAreNoCrash) {
  auto nested = config::readYaml("a: " + std::string(50000, '[') + std::string(50000, ']') + "\n", "f.x");
  EXPECT_FALSE(nested);
  auto digits = config::readYaml("PortExtension: " + std::string(50000, '7') + "\n", "f.x");
  ASSERT_TRUE(digits) << digits.error().text;
  EXPECT_FALSE(decodeConfiguration(*digits));
}

}  // namespace
}  // namespace quillon

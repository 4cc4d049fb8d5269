#include "config/configuration.hpp"

#include <gtest/gtest.h>

#include "config/readers.hpp"

namespace quillon {
namespace {

std::expected<Configuration, DecodeError> decodeJson(std::string_view json) {
  auto value = config::readJson(json, "config.json");
  EXPECT_TRUE(value) << value.error().text;
  return decodeConfiguration(value ? *value : Value{});
}

struct PortCase {
  const char* name;
  std::string_view json;
  std::int64_t port;
  friend void PrintTo(const PortCase& row, std::ostream* out) { *out << row.name; }
};
const PortCase kPortCases[] = {
    {"Number", R"({"PortExtension": 8080})", 8080},
    {"TextWithInteger", R"({"PortExtension": "8080"})", 8080},
    {"TextWithBlanksAndSign", R"({"PortExtension": " +8080 "})", 8080},
    {"FractionCutToIntegerPart", R"({"PortExtension": 8080.9})", 8080},
    {"NegativeFraction", R"({"PortExtension": -5.5})", -5},
    {"EmptyTextIsNotSet", R"({"PortExtension": ""})", 0},
    {"NullIsNotSet", R"({"PortExtension": null})", 0},
    {"LastPort", R"({"PortExtension": 65535})", 65535},
    {"MissingIsNotSet", R"({})", 0},
    {"KeyInAnyCase", R"({"portextension": 1, "PORTEXTENSION": 2})", 2},
};

class PortExtension : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortExtension, IsReadTheWayAnAdministratorMeantIt) {
  auto decoded = decodeJson(GetParam().json);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->PortExtension, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortExtension, ::testing::ValuesIn(kPortCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct MisfitCase {
  const char* name;
  std::string_view json;
  std::vector<std::string> errors;
  friend void PrintTo(const MisfitCase& row, std::ostream* out) { *out << row.name; }
};
const MisfitCase kMisfitCases[] = {
    {"PortText", R"({"PortExtension": "abc"})", {"'PortExtension' expected an integer, got text \"abc\""}},
    {"PortFractionText", R"({"PortExtension": "80.5"})", {"'PortExtension' expected an integer, got text \"80.5\""}},
    {"PortTruth", R"({"PortExtension": true})", {"'PortExtension' expected an integer, got truth value true"}},
    {"PortList", R"({"PortExtension": [1]})", {"'PortExtension' expected an integer, got list"}},
    {"PortTwoSigns", R"({"PortExtension": "+-8080"})", {"'PortExtension' expected an integer, got text \"+-8080\""}},
    {"PortBeyondTheLastPort", R"({"PortExtension": 99999})", {"'PortExtension' expected a port up to 65535, got integer 99999"}},
    {"PortTextBeyondTheLastPort", R"({"PortExtension": "65536"})", {"'PortExtension' expected a port up to 65535, got text \"65536\""}},
    {"PortHuge", R"({"PortExtension": 1e300})", {"'PortExtension' expected an integer, got number 1e+300"}},
    {"StorageText", R"({"Storages": "x"})", {"'Storages[0]' expected an object, got text \"x\""}},
    {"StorageListOfNumbers", R"({"Storages": [{"Mandant": "a"}, 5]})", {"'Storages[1]' expected an object, got integer 5"}},
    {"MandantObject", R"({"Storages": [{"Mandant": {"x": 1}}]})", {"'Storages[0].Mandant' expected a text, got object"}},
    {"UrlList", R"({"KavranoUrls": [["x"]]})", {"'KavranoUrls[0]' expected a text, got list"}},
    {"RootList", R"([1, 2])", {"'' expected an object, got list"}},
    {"TwoAtOnce", R"({"PortExtension": "x", "Storages": [{"Path": []}]})",
     {"'Storages[0].Path' expected a text, got list", "'PortExtension' expected an integer, got text \"x\""}},
};

class Misfit : public ::testing::TestWithParam<MisfitCase> {};

TEST_P(Misfit, IsListedByFieldAndKind) {
  auto decoded = decodeJson(GetParam().json);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Errors, GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(Cases, Misfit, ::testing::ValuesIn(kMisfitCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DecodeError, TextCountsAndListsTheMessages) {
  const DecodeError error{{"first", "second"}};
  EXPECT_EQ(error.text(), "2 error(s) decoding:\n\n* first\n* second");
}

TEST(Storages, TextFieldsTakeNumbersAndTruthValues) {
  auto decoded = decodeJson(R"({"Storages": [{"Mandant": 42, "Path": true}, {"mandant": 1.5, "PATH": null}]})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_EQ(decoded->StorageCfg.size(), 2u);
  EXPECT_EQ(decoded->StorageCfg[0], (StorageConfig{"42", "true"}));
  EXPECT_EQ(decoded->StorageCfg[1], (StorageConfig{"1.5", ""}));
}

TEST(Storages, ASingleObjectIsAListOfOne) {
  auto decoded = decodeJson(R"({"Storages": {"Mandant": "A", "Path": "/a"}, "KavranoUrls": "https://k"})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->StorageCfg, (std::vector<StorageConfig>{{"A", "/a"}}));
  EXPECT_EQ(decoded->KavranoUrls, (std::vector<std::string>{"https://k"}));
}

TEST(Storages, IndexedMembersAreAListInIndexOrder) {
  auto decoded = decodeJson(R"({"Storages": {"10": {"Mandant": "C"}, "2": {"Mandant": "B"}, "0": {"Mandant": "A"}}})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_EQ(decoded->StorageCfg.size(), 3u);
  EXPECT_EQ(decoded->StorageCfg[0].Mandant, "A");
  EXPECT_EQ(decoded->StorageCfg[1].Mandant, "B");
  EXPECT_EQ(decoded->StorageCfg[2].Mandant, "C");
}

TEST(Storages, OnlyTheStoragesKeyIsRead) {
  auto decoded = decodeJson(R"({"StorageCfg": [{"Mandant": "A", "Path": "/a"}], "Unknown": {"deep": [1]}})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_TRUE(decoded->StorageCfg.empty());
}

TEST(Keys, MatchInAnyMixOfCase) {
  auto decoded = decodeJson(R"({"sToRaGeS": [{"MANDANT": "A", "path": "/a"}], "portEXTENSION": 1, "kavranourls": ["u"]})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->StorageCfg, (std::vector<StorageConfig>{{"A", "/a"}}));
  EXPECT_EQ(decoded->PortExtension, 1);
  EXPECT_EQ(decoded->KavranoUrls, (std::vector<std::string>{"u"}));
}

}  // namespace
}  // namespace quillon

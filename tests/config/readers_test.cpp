#include "config/readers.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/configuration.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using testing::TempFolder;
using testing::writeFile;

// The same settings written the way each format writes them.
struct FormatCase {
  const char* extension;
  std::string_view text;
  friend void PrintTo(const FormatCase& row, std::ostream* out) { *out << row.extension; }
};

const FormatCase kFormats[] = {
    {"json", R"({
  "Storages": [
    {"Mandant": "Firma A", "Path": "/daten/firma ä"},
    {"Mandant": "Firma B", "Path": "/daten/b"}
  ],
  "PortExtension": 8080,
  "KavranoUrls": ["https://kavrano.local:8443"]
})"},
    {"toml", R"(PortExtension = 8080
KavranoUrls = ["https://kavrano.local:8443"]

[[Storages]]
Mandant = "Firma A"
Path = "/daten/firma ä"

[[Storages]]
Mandant = "Firma B"
Path = '/daten/b'
)"},
    {"yaml", R"(Storages:
  - Mandant: Firma A
    Path: "/daten/firma ä"
  - Mandant: 'Firma B'
    Path: /daten/b
PortExtension: 8080
KavranoUrls:
  - https://kavrano.local:8443
)"},
    {"yml", R"({Storages: [{Mandant: Firma A, Path: /daten/firma ä}, {Mandant: Firma B, Path: /daten/b}],
 PortExtension: 8080, KavranoUrls: https://kavrano.local:8443})"},
    {"properties", "# Quillon\n"
                   "Storages.0.Mandant = Firma A\n"
                   "Storages.0.Path = /daten/firma \\u00e4\n"
                   "Storages.1.Mandant=Firma B\n"
                   "Storages.1.Path:/daten/\\\n"
                   "    b\n"
                   "! the port\n"
                   "PortExtension 8080\n"
                   "KavranoUrls.0 = https\\://kavrano.local:8443\n"},
    {"props", "Storages.0.Mandant=Firma A\nStorages.0.Path=/daten/firma ä\nStorages.1.Mandant=Firma B\n"
              "Storages.1.Path=/daten/b\nPortExtension=8080\nKavranoUrls=https://kavrano.local:8443\n"},
    {"prop", "Storages.0.Mandant=Firma A\r\nStorages.0.Path=/daten/firma ä\r\nStorages.1.Mandant=Firma B\r\n"
             "Storages.1.Path=/daten/b\r\nPortExtension=8080\r\nKavranoUrls=https://kavrano.local:8443\r\n"},
    {"hcl", R"(# Quillon
PortExtension = 8080
KavranoUrls = ["https://kavrano.local:8443",]

Storages {
  Mandant = "Firma A"
  Path = "/daten/firma \u00e4"
}
/* the second tenant */
Storages {
  Mandant = "Firma B", Path = "/daten/b"
}
)"},
    {"tfvars", R"(PortExtension = 8080
KavranoUrls   = "https://kavrano.local:8443"
Storages = [
  { Mandant = "Firma A", Path = "/daten/firma ä" },
  { Mandant = "Firma B"
    Path    = "/daten/b" },
]
)"},
    {"dotenv", "# Quillon\n"
               "export STORAGES.0.MANDANT=\"Firma A\"\n"
               "STORAGES.0.PATH='/daten/firma ä'\n"
               "STORAGES.1.MANDANT=Firma B # the second one\n"
               "STORAGES.1.PATH=/daten/b\n"
               "PORTEXTENSION=8080\n"
               "KAVRANOURLS=https://kavrano.local:8443\n"},
    {"env", "Storages.0.Mandant=Firma A\nStorages.0.Path=/daten/firma ä\nStorages.1.Mandant=Firma B\n"
            "Storages.1.Path=/daten/b\nPortExtension=\"8080\"\nKavranoUrls=https://kavrano.local:8443\n"},
    {"ini", "; Quillon\n"
            "PortExtension = 8080\n"
            "KavranoUrls = https://kavrano.local:8443\n"
            "\n"
            "[Storages.0]\n"
            "Mandant = Firma A\n"
            "Path = \"/daten/firma ä\"\n"
            "\n"
            "# the second tenant\n"
            "[Storages.1]\n"
            "Mandant: Firma B\n"
            "Path: /daten/b\n"},
};

class EveryFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EveryFormat, DecodesToTheSameSettings) {
  const auto& row = GetParam();
  if ((std::string_view(row.extension) == "yaml" || std::string_view(row.extension) == "yml") &&
      !config::yamlSupported()) {
    GTEST_SKIP() << "this build has no YAML support";
  }
  TempFolder folder;
  const auto file = folder / (std::string("config.") + row.extension);
  writeFile(file, row.text);
  auto value = readConfigFile(file);
  ASSERT_TRUE(value) << value.error().text;
  auto decoded = decodeConfiguration(*value);
  ASSERT_TRUE(decoded) << decoded.error().text();
  const Configuration expected{
      .StorageCfg = {{"Firma A", "/daten/firma ä"}, {"Firma B", "/daten/b"}},
      .PortExtension = 8080,
      .KavranoUrls = {"https://kavrano.local:8443"},
  };
  EXPECT_EQ(decoded->StorageCfg, expected.StorageCfg);
  EXPECT_EQ(decoded->PortExtension, expected.PortExtension);
  EXPECT_EQ(decoded->KavranoUrls, expected.KavranoUrls);
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& row) { return std::string(row.param.extension); });

TEST(YamlReader, ABuildWithoutYamlSaysSo) {
  if (config::yamlSupported()) GTEST_SKIP() << "this build reads YAML";
  auto value = config::readYaml("PortExtension: 1\n", "config.yaml");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text, "config.yaml: this build has no YAML support; use config.json or another format");
}

// Broken files: the error names the file and the line where the format has lines.
struct SyntaxCase {
  const char* name;
  config::Reader reader;
  std::string_view text;
  std::string_view expectedStart;
  friend void PrintTo(const SyntaxCase& row, std::ostream* out) { *out << row.name; }
};

const SyntaxCase kSyntaxCases[] = {
    {"JsonMissingBrace", config::readJson, "{\n \"PortExtension\": 1,\n", "f.x: line 3: "},
    {"JsonTrailingGarbage", config::readJson, "{}\n}", "f.x: line 2: "},
    {"JsonEmpty", config::readJson, "", "f.x: line 1: "},
    {"TomlBadValue", config::readToml, "a = 1\nb = \n", "f.x: line 2: "},
    // Code points toml++'s whitespace test once treated as unreachable, where it looks for blanks.
    {"TomlUmlautAfterValue", config::readToml, "a = 1\nb = 1ä\n", "f.x: line 2: "},
    {"TomlSignAfterString", config::readToml, "a = \"x\" \u00a1\n", "f.x: line 1: "},
    {"TomlKanaAfterMultiLine", config::readToml, "a = \"\"\"x\ny\"\"\"\"\u3042\n", "f.x: line 2: "},
    {"TomlBareKeyUmlaut", config::readToml, "# ok\nmänner = 1\n", "f.x: line 2: "},
    {"PropertiesBadEscape", config::readProperties, "a=1\nb=\\u12x4\n", "f.x: line 2: malformed"},
    {"PropertiesValueAndGroup", config::readProperties, "a=1\na.b=2\n", "f.x: line 2: \"a\" already holds a value"},
    {"DotenvNoEquals", config::readDotenv, "A=1\nB\n", "f.x: line 2: expected KEY=VALUE"},
    {"DotenvOpenQuote", config::readDotenv, "A=\"1\nB=2\n", "f.x: line 1: missing closing \""},
    {"DotenvTextAfterQuote", config::readDotenv, "A='1' 2\n", "f.x: line 1: text after the closing quote"},
    {"IniOpenSection", config::readIni, "[a\nb=1\n", "f.x: line 1: missing ]"},
    {"IniNoSeparator", config::readIni, "[a]\nb\n", "f.x: line 2: expected key = value"},
    {"HclOpenBlock", config::readHcl, "a {\n b = 1\n", "f.x: line 3: missing closing }"},
    {"HclBareWord", config::readHcl, "a = 1\nb = yes\n", "f.x: line 2: unexpected word yes"},
    {"HclOpenList", config::readHcl, "a = [1, 2\nb = 3\n", "f.x: line 2: expected , or ]"},
    {"HclOpenText", config::readHcl, "a = \"x\n", "f.x: line 1: line break inside a text"},
};

class SyntaxError : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxError, NamesFileAndLine) {
  auto value = GetParam().reader(GetParam().text, "f.x");
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().text.starts_with(GetParam().expectedStart)) << value.error().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, SyntaxError, ::testing::ValuesIn(kSyntaxCases),
                         [](const auto& row) { return std::string(row.param.name); });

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

// A number beyond what a double holds is a port out of range, not a failing reader.
TEST(YamlReader, HugeNumberIsAnErrorOfTheField) {
  if (!config::yamlSupported()) GTEST_SKIP() << "this build has no YAML support";
  auto value = config::readYaml("PortExtension: 1e999\nKavranoUrls: [1e-999]\n", "f.x");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_FALSE(decodeConfiguration(*value));
}

TEST(YamlReader, SyntaxErrorNamesTheLine) {
  if (!config::yamlSupported()) GTEST_SKIP() << "this build has no YAML support";
  auto value = config::readYaml("a: 1\nb: [1, 2\n", "f.x");
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().text.starts_with("f.x: line ")) << value.error().text;
}

const Value* member(const Value& value, std::string_view name) {
  return value.object() == nullptr ? nullptr : findMember(*value.object(), name);
}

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
  EXPECT_EQ(*member(*value, "D")->text(), "line\none");
  EXPECT_EQ(*member(*value, "E")->text(), "first\nsecond");
  EXPECT_EQ(*member(*value, "F")->text(), "bare#kept");
  EXPECT_EQ(*member(*value, "G")->text(), "");
  EXPECT_EQ(*member(*value, "H")->text(), "C:\\Daten\\Firma");
}

TEST(IniReader, KeysBeforeTheFirstSectionAreTopLevel) {
  auto value = config::readIni("top = 1\n[web]\nport = 2\n[web]\nhost = h\n", "f");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*member(*value, "top")->text(), "1");
  const Value* web = member(*value, "web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(*member(*web, "port")->text(), "2");
  EXPECT_EQ(*member(*web, "host")->text(), "h");
  EXPECT_EQ(member(*web, "top"), nullptr);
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

#include "config/readers.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/configuration.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using testing::TempFolder;
using testing::writeFile;

const Value* member(const Value& value, std::string_view name) {
  return value.object() == nullptr ? nullptr : findMember(*value.object(), name);
}

// UTF-8 text as UTF-16 bytes, as Notepad's "Unicode" writes it.
std::string utf16(std::string_view utf8, bool bigEndian) {
  std::string out;
  const auto put = [&](char32_t unit) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    if (code >= 0x10000) {
      put(0xD800 + ((code - 0x10000) >> 10));
      put(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      put(code);
    }
  }
  return out;
}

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
  TempFolder folder;
  const auto file = folder / (std::string("config.") + row.extension);
  // As editors and PowerShell on Windows write files: plain UTF-8, with a byte-order mark, and UTF-16.
  const std::pair<const char*, std::string> encodings[] = {
      {"UTF-8", std::string(row.text)},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + std::string(row.text)},
      {"UTF-16LE with BOM", "\xFF\xFE" + utf16(row.text, false)},
      {"UTF-16BE with BOM", "\xFE\xFF" + utf16(row.text, true)},
  };
  for (const auto& [encoding, bytes] : encodings) {
    SCOPED_TRACE(encoding);
    writeFile(file, bytes);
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
}

// The first key after a byte-order mark is a key like any other; a BOM once made it unknown in these formats.
TEST(Encodings, TheFirstKeyAfterAByteOrderMarkCounts) {
  for (const char* file : {"config.ini", "config.env", "config.properties", "config.tfvars", "config.json"}) {
    SCOPED_TRACE(file);
    const bool json = std::string_view(file).ends_with(".json");
    const bool hcl = std::string_view(file).ends_with(".tfvars");
    auto value = config::readConfigBytes(json ? "\xEF\xBB\xBF{\"PortExtension\": 18081}"
                                              : (hcl ? "\xEF\xBB\xBFPortExtension = 18081\n" : "\xEF\xBB\xBFPortExtension=18081\n"),
                                         std::string_view(file).substr(7), file);
    ASSERT_TRUE(value) << value.error().text;
    auto decoded = decodeConfiguration(*value);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->PortExtension, 18081);
  }
  auto section = config::readConfigBytes("\xEF\xBB\xBF[Storages]\nMandant=Firma\n", "ini", "config.ini");
  EXPECT_TRUE(section) << section.error().text;
}

struct BadBytesCase {
  const char* extension;
  std::string_view bytes;
  std::string_view error;
};

TEST(Encodings, BytesThatAreNotUtf8AreRefusedWithTheLine) {
  const BadBytesCase cases[] = {
      {"json", "{\n\"Storages\": [{\"Mandant\": \"M\xFCller\"}]}", "config.json: line 2: not valid UTF-8"},
      {"ini", "[Storages]\nPath=x\nMandant=M\xFCller\n", "config.ini: line 3: not valid UTF-8"},
      {"env", "A=\xC0\xAF\n", "config.env: line 1: not valid UTF-8"},          // an overlong "/"
      {"hcl", "a = 1\n\nb = \"\xED\xA0\x80\"\n", "config.hcl: line 3: not valid UTF-8"},  // a surrogate
      {"toml", "a = \"\xF0\x9F\x98\"\n", "config.toml: line 1: not valid UTF-8"},           // cut short
      {"json", std::string_view("\xFF\xFE\x00\xD8\x41\x00", 6), "config.json: line 1: not valid UTF-16"},  // lone surrogate
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.error);
    const std::string file = std::string("config.") + row.extension;
    auto value = config::readConfigBytes(row.bytes, row.extension, file);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().text, row.error);
  }
}

// Java reads a properties file that is not UTF-8 as ISO-8859-1, and so do we: a tenant written by an old
// editor must still match.
TEST(Encodings, PropertiesThatAreNotUtf8AreReadAsLatin1) {
  auto value = config::readConfigBytes("Storages.0.Mandant=M\xFCller\nStorages.0.Path=/daten/m\xFC\n", "properties",
                                       "config.properties");
  ASSERT_TRUE(value) << value.error().text;
  auto decoded = decodeConfiguration(*value);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->StorageCfg.size(), 1u);
  EXPECT_EQ(decoded->StorageCfg[0].Mandant, "Müller");
  EXPECT_EQ(decoded->StorageCfg[0].Path, "/daten/mü");
  auto utf8 = config::readConfigBytes("Storages.0.Mandant=Müller\n", "properties", "config.properties");
  ASSERT_TRUE(utf8);
  EXPECT_EQ(decodeConfiguration(*utf8)->StorageCfg[0].Mandant, "Müller");
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& row) { return std::string(row.param.extension); });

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
    // An open comment once hid the rest of the file, tenants and all.
    {"HclOpenComment", config::readHcl, "a = 1\n/* Mandanten\nStorages = []\n", "f.x: line 2: /* comment is never closed"},
    {"HclOpenCommentInBlock", config::readHcl, "b {\n /* x\n", "f.x: line 2: /* comment is never closed"},
    {"IniRepeatedSection", config::readIni, "[Storages]\nMandant=Firma\nPath=firma\n\n[Storages]\nMandant=Müller\n",
     "f.x: line 5: section [Storages] repeats the section of line 1"},
    {"IniRepeatedSectionInOtherCase", config::readIni, "[Storages.0]\n[storages . 0]\n",
     "f.x: line 2: section [storages . 0] repeats the section of line 1"},
    {"IniTextAfterSection", config::readIni, "[a] b\n", "f.x: line 1: missing ]"},
    {"DotenvOpenQuoteNamesItsLine", config::readDotenv, "A=1\nB=\"C:\\x\nC=2\n", "f.x: line 2: missing closing \""},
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
// A Kavrano record cut off at any byte is told from one that is whole and from text of another kind.
TEST(JsonRecord, ACutAtAnyByteBreaksOffInsideTheValue) {
  const std::string record = R"({"Benutzer":"u","Datenbank":{"Name":"Mandant A"},"Module":[1,"x"],"Optionen":["a"]})";
  EXPECT_FALSE(config::endsInsideJsonValue(record));
  for (std::size_t length = 1; length < record.size(); ++length) {
    EXPECT_TRUE(config::endsInsideJsonValue(record.substr(0, length))) << record.substr(0, length);
  }
  for (const char* whole : {"", "  \r\n", "<html>kein json</html>", "{\"a\":1} und mehr", "4.10", "[]", "{\"a\":}"}) {
    EXPECT_FALSE(config::endsInsideJsonValue(whole)) << whole;
  }
}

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

TEST(PropertiesReader, ALoneCarriageReturnEndsALine) {
  auto value = config::readProperties("a=1\rb=2\r\nc=3\r", "f");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*member(*value, "a")->text(), "1");
  EXPECT_EQ(*member(*value, "b")->text(), "2");
  EXPECT_EQ(*member(*value, "c")->text(), "3");
}

TEST(HclReader, DoubledTemplateMarksStandForThemselves) {
  auto value = config::readHcl("a = \"$${x} %%{y} $$ %% ${z}\"\n", "f");
  ASSERT_TRUE(value) << value.error().text;
  EXPECT_EQ(*member(*value, "a")->text(), "${x} %{y} $$ %% ${z}");
}

// Input that once ended the service through unbounded recursion is refused with an error instead.
TEST(Readers, DeepNestingIsRefusedNotACrash) {
  const std::string brackets = std::string(50000, '[') + std::string(50000, ']');
  const std::string braces = "a = " + std::string(50000, '{') + std::string(50000, '}');
  std::string dotted(50000, 'a');
  for (std::size_t i = 1; i < dotted.size(); i += 2) dotted[i] = '.';
  std::string labels = "b";
  for (int i = 0; i < 50000; ++i) labels += " x";
  labels += " {}\n";
  const std::pair<config::Reader, std::string> inputs[] = {
      {config::readHcl, "Extra = " + brackets},
      {config::readHcl, braces},
      {config::readHcl, labels},
      {config::readJson, brackets},
      {config::readToml, "a = " + brackets},
      {config::readProperties, dotted + "=1"},
      {config::readDotenv, dotted + "=1"},
      {config::readIni, "[" + dotted + "]\nx=1"},
  };
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    SCOPED_TRACE(i);
    auto value = inputs[i].first(inputs[i].second, "f.x");
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().text.starts_with("f.x: ")) << value.error().text;
  }
}

TEST(YamlReader, DeepNestingAndLongScalarsAreNoCrash) {
  auto nested = config::readYaml("a: " + std::string(50000, '[') + std::string(50000, ']') + "\n", "f.x");
  EXPECT_FALSE(nested);
  auto digits = config::readYaml("PortExtension: " + std::string(50000, '7') + "\n", "f.x");
  ASSERT_TRUE(digits) << digits.error().text;
  EXPECT_FALSE(decodeConfiguration(*digits));
}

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

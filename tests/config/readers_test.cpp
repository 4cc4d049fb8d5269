#include "config/readers.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/configuration.hpp"
#include "support/temp_folder.hpp"

namespace quillon {

// As a failed comparison shows a configuration: every setting.
void PrintTo(const Configuration& settings, std::ostream* out) {
  *out << "{Storages:";
  for (const auto& storage : settings.StorageCfg) *out << " [" << storage.Mandant << " -> " << storage.Path << "]";
  *out << ", PortExtension: " << settings.PortExtension << ", KavranoUrls:";
  for (const auto& url : settings.KavranoUrls) *out << " " << url;
  *out << "}";
}

namespace {

using testing::TempFolder;
using testing::writeFile;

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
    // Whole: a setting added to Configuration but not to every format's text fails here.
    EXPECT_EQ(*decoded, expected);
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

}  // namespace
}  // namespace quillon

#include "extension/extension.hpp"

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/version.hpp"
#include "extension/zip_writer.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

struct ManifestCase {
  const char* name;
  std::int64_t port;
  std::string_view version;
  std::string_view manifest;
  friend void PrintTo(const ManifestCase& row, std::ostream* out) { *out << row.name; }
};
const ManifestCase kManifestCases[] = {
    {"PortZeroMeansDefault", 0, "v0.1.0",
     "{\n \"Name\": \"QuillonAddIn\",\n \"Vendor\": \"DRAV\",\n \"Version\": \"v0.1.0\",\n"
     " \"Webservice\": \"http://127.0.0.1:12333\"\n}"},
    {"NegativePortMeansDefault", -5, "v0.1.0",
     "{\n \"Name\": \"QuillonAddIn\",\n \"Vendor\": \"DRAV\",\n \"Version\": \"v0.1.0\",\n"
     " \"Webservice\": \"http://127.0.0.1:12333\"\n}"},
    {"ConfiguredPort", 8080, "v0.1.0",
     "{\n \"Name\": \"QuillonAddIn\",\n \"Vendor\": \"DRAV\",\n \"Version\": \"v0.1.0\",\n"
     " \"Webservice\": \"http://127.0.0.1:8080\"\n}"},
    {"HtmlSpecialsEscaped", 8080, "<&>",
     "{\n \"Name\": \"QuillonAddIn\",\n \"Vendor\": \"DRAV\",\n \"Version\": \"\\u003c\\u0026\\u003e\",\n"
     " \"Webservice\": \"http://127.0.0.1:8080\"\n}"},
};

// Reads the one entry of an archive the way a reader does: from the end of central directory record to the
// central directory, from there to the local header, then inflates the data and checks the stored CRC.
struct ReadBack {
  std::string name;
  std::string content;
  std::uint32_t storedCrc = 0;
  int entries = 0;
};

std::uint32_t get16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes.at(at)) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes.at(at + 1))) << 8);
}
std::uint32_t get32(const std::string& bytes, std::size_t at) { return get16(bytes, at) | (get16(bytes, at + 2) << 16); }

ReadBack readArchive(const std::string& zip) {
  ReadBack result;
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(get32(zip, end), 0x06054b50u);
  result.entries = static_cast<int>(get16(zip, end + 10));
  const std::size_t directory = get32(zip, end + 16);
  EXPECT_EQ(get32(zip, directory), 0x02014b50u);
  EXPECT_EQ(get16(zip, directory + 10), 8u) << "deflate";
  result.storedCrc = get32(zip, directory + 16);
  const std::uint32_t compressed = get32(zip, directory + 20);
  const std::uint32_t size = get32(zip, directory + 24);
  const std::size_t local = get32(zip, directory + 42);
  EXPECT_EQ(get32(zip, local), 0x04034b50u);
  const std::uint32_t nameLength = get16(zip, local + 26);
  const std::uint32_t extraLength = get16(zip, local + 28);
  result.name = zip.substr(local + 30, nameLength);
  const std::string data = zip.substr(local + 30 + nameLength + extraLength, compressed);

  result.content.resize(size);
  z_stream stream{};
  inflateInit2(&stream, -MAX_WBITS);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(result.content.data());
  stream.avail_out = static_cast<uInt>(result.content.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  inflateEnd(&stream);
  return result;
}

class Manifest : public ::testing::TestWithParam<ManifestCase> {
 protected:
  void TearDown() override { settleVersion(previous_); }
  std::string previous_ = versionString();
};

TEST_P(Manifest, ArchiveHoldsExactlyTheManifestBytes) {
  settleVersion(GetParam().version);
  TempFolder folder;
  ASSERT_TRUE(buildExtensionZip(platform::pathToUtf8(folder.path()), GetParam().port));
  const ReadBack entry = readArchive(readFile(folder / "extension.zip"));
  EXPECT_EQ(entry.entries, 1);
  EXPECT_EQ(entry.name, "extension.json");
  EXPECT_EQ(entry.content, GetParam().manifest);
}

INSTANTIATE_TEST_SUITE_P(Cases, Manifest, ::testing::ValuesIn(kManifestCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ZipWriter, StoresTheCrcOfThePublishedCheckValue) {
  // "123456789" is the standard CRC-32 check input; its CRC is 0xCBF43926.
  std::tm when{};
  when.tm_year = 124;
  when.tm_mday = 1;
  auto zip = zipSingleEntry("check.txt", "123456789", when);
  ASSERT_TRUE(zip) << zip.error().text;
  const ReadBack entry = readArchive(*zip);
  EXPECT_EQ(entry.storedCrc, 0xCBF43926u);
  EXPECT_EQ(entry.content, "123456789");
}

// A build given no version names 1.0.0, in the package and everywhere after the start.
TEST(ExtensionPackage, AnEmptyBuiltVersionIsSettledAsOneZeroZero) {
  const std::string previous = versionString();
  settleVersion("");
  EXPECT_EQ(versionString(), "1.0.0");
  TempFolder folder;
  ASSERT_TRUE(buildExtensionZip(platform::pathToUtf8(folder.path()), 0));
  EXPECT_NE(readArchive(readFile(folder / "extension.zip")).content.find("\"Version\": \"1.0.0\""), std::string::npos);
  settleVersion(previous);
}

TEST(ExtensionPackage, ReplacesThePreviousPackageAndLeavesNoTemporaryFile) {
  TempFolder folder;
  writeFile(folder / "extension.zip", "old content");
  ASSERT_TRUE(buildExtensionZip(platform::pathToUtf8(folder.path()), 8080));
  EXPECT_NE(readArchive(readFile(folder / "extension.zip")).content.find("127.0.0.1:8080"), std::string::npos);
  ASSERT_TRUE(buildExtensionZip(platform::pathToUtf8(folder.path()), 9090));
  EXPECT_NE(readArchive(readFile(folder / "extension.zip")).content.find("127.0.0.1:9090"), std::string::npos);
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(ExtensionPackage, AFolderInThePlaceOfThePackageFailsAndLeavesNoTemporaryFile) {
  TempFolder folder;
  std::filesystem::create_directory(folder / "extension.zip");
  writeFile(folder / "extension.zip" / "inside", "x");
  auto built = buildExtensionZip(platform::pathToUtf8(folder.path()), 8080);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().text.find("extension.zip"), std::string::npos) << built.error().text;
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++files;
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace quillon

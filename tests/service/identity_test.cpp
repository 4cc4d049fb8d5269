/*
 * Pins createMD5 to known hashes and serviceIdentity to the exact texts it builds from an
 * installation folder. The two belong together: the folder's hash stands in parentheses in the
 * service name and display name, which keeps services from different folders apart. A change to
 * the hash, the wording or the treatment of the folder text therefore shows up here.
 */
#include "service/identity.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

struct Md5Case {
  const char* name;
  std::string_view text;
  std::string_view hex;
  friend void PrintTo(const Md5Case& row, std::ostream* out) { *out << row.name; }
};
// RFC 1321's test suite, lengths on either side of the padding's block boundaries, and UTF-8 text hashed as
// its bytes.
constexpr Md5Case kMd5Cases[] = {
    {"Empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"OneLetter", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"Abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MessageDigest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"Alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"Padding55", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     "04364420e25c512fd958a70738aa8f72"},
    {"Padding56", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     "668a72d5ba17f08e62dabcafad6db14b"},
    {"Padding64", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     "c1bb4f81d892b2d57947682aeb252456"},
    {"Padding119", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     "ab347a5f68c8a443cfcddc633f12c24f"},
    {"Padding120", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                   "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     "fb98667f98096de92620b64f46e1c5b5"},
    {"Digits80", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"UmlautAsUtf8Bytes", "\xC3\xBC", "c03410a5204b21cd8229ff754688d743"},
    {"WindowsFolder", "C:\\Program Files\\Quillon", "be6c1a6b253bd7aa1962da9e36af64a0"},
};

// MD5 appends one marker byte and an 8-byte length, then fills up to blocks of 64 bytes. A text of
// 55 bytes just fits one block (55 + 1 + 8 = 64), while 56 bytes need a second; 119 and 120 are
// the same step one block later.
class CreateMd5 : public ::testing::TestWithParam<Md5Case> {};

TEST_P(CreateMd5, GivesLowerCaseHexOfTheBytes) {
  auto hex = createMD5(GetParam().text);
  ASSERT_TRUE(hex) << hex.error().text;
  EXPECT_EQ(*hex, GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(Vectors, CreateMd5, ::testing::ValuesIn(kMd5Cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ServiceIdentity, NamesCarryTheFolderKey) {
  auto identity = serviceIdentity("/opt/quillon");
  ASSERT_TRUE(identity) << identity.error().text;
  EXPECT_EQ(identity->name, "QuillonAddInSrv (301a836e80ae5a8ffe62711f0ee10f8b)");
  EXPECT_EQ(identity->displayName, "Quillon Add-In Helper Service (301a836e80ae5a8ffe62711f0ee10f8b)");
  // Unlike the two names, the description is expected without the folder key.
  EXPECT_EQ(identity->description, "Hilfsservice für Quillon Add-In für Kavrano");
}

TEST(ServiceIdentity, SameFolderSameNameOtherFolderOtherName) {
  auto first = serviceIdentity("/opt/quillon");
  auto again = serviceIdentity("/opt/quillon");
  // Case is not folded: on Windows these are one folder, but they are two texts.
  auto otherCase = serviceIdentity("/opt/Quillon");
  auto other = serviceIdentity("/srv/quillon");
  // All four results are checked before any is dereferenced, since reading the value of a failed
  // one is undefined.
  ASSERT_TRUE(first && again && otherCase && other);
  EXPECT_EQ(first->name, again->name);
  EXPECT_NE(first->name, otherCase->name);
  EXPECT_NE(first->name, other->name);
  EXPECT_NE(first->displayName, other->displayName);
}

TEST(ServiceIdentity, UnknownFolderStillGivesAName) {
  auto identity = serviceIdentity("");
  ASSERT_TRUE(identity);
  // The key is the hash from the Empty row above: an empty folder is hashed like other text, not
  // refused.
  EXPECT_EQ(identity->name, "QuillonAddInSrv (d41d8cd98f00b204e9800998ecf8427e)");
}

}  // namespace
}  // namespace quillon

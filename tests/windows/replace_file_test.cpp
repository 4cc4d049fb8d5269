// Replacing a file that others hold open for a moment, as virus scanners and the search indexer do on every
// Windows machine, and concurrent replaces of one name.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/file_security.hpp"
#include "platform/windows/win32.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// Opens `path` without sharing anything, as an editor holding a document does, for `span`.
class HeldOpen {
 public:
  HeldOpen(const std::filesystem::path& path, std::chrono::milliseconds span)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)),
        releaser_([this, span] {
          std::this_thread::sleep_for(span);
          handle_.reset();
        }) {}
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  ~HeldOpen() { releaser_.join(); }
  bool held() const { return static_cast<bool>(handle_); }

 private:
  platform::win::UniqueFileHandle handle_;
  std::thread releaser_;
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

class ConcurrentReplace : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrentReplace, EveryReplaceOfOneNameSucceedsAndOneCompleteContentStays) {
  TempFolder folder("Ersetzen gleichzeitig");
  const auto target = folder / "Bericht.pdf";
  writeFile(target, "alt");
  const int writers = GetParam();
  std::vector<std::string> contents;
  for (int i = 0; i < writers; ++i) contents.push_back(std::string(4096 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26)));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      if (!platform::writeFileReplacing(target, contents[static_cast<std::size_t>(i)], 0666)) ++failed;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  const std::string stayed = readFile(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), stayed), contents.end()) << stayed.size() << " bytes";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Writers, ConcurrentReplace, ::testing::Values(16, 64));

TEST(FileReplace, WaitsForAShortHoldOnTheDestination) {
  TempFolder folder("Ersetzen kurz gehalten");
  const auto target = folder / "Bericht.pdf";
  writeFile(target, "alt");
  writeFile(folder / "neu.tmp", "neu");
  HeldOpen holder(target, 300ms);
  ASSERT_TRUE(holder.held());
  auto replaced = platform::replaceFile(folder / "neu.tmp", target);
  EXPECT_TRUE(replaced) << replaced.error().text;
  EXPECT_EQ(readFile(target), "neu");
}

TEST(FileReplace, GivesUpOnALongHoldAfterAboutTwoSecondsAndChangesNothing) {
  TempFolder folder("Ersetzen lange gehalten");
  const auto target = folder / "Bericht.pdf";
  writeFile(target, "alt");
  writeFile(folder / "neu.tmp", "neu");
  std::expected<void, Error> replaced;
  std::chrono::milliseconds took{};
  {
    HeldOpen holder(target, 5s);
    ASSERT_TRUE(holder.held());
    const auto start = std::chrono::steady_clock::now();
    replaced = platform::replaceFile(folder / "neu.tmp", target);
    took = since(start);
  }
  EXPECT_FALSE(replaced);
  EXPECT_GE(took, 1900ms);
  // Before the holder lets go after 5 s: the replace gave up rather than outwaited the hold.
  EXPECT_LE(took, 4500ms);
  EXPECT_EQ(readFile(target), "alt");
  EXPECT_EQ(readFile(folder / "neu.tmp"), "neu");
}

// A read-only destination is an administrator's protection: refused at once, not waited on as a passing
// hold, and left as it was.
TEST(FileReplace, RefusesAReadOnlyDestinationAtOnceAndChangesNothing) {
  TempFolder folder("Ersetzen schreibgeschützt");
  const auto target = folder / "Vertrag.pdf";
  writeFile(target, "alt");
  ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  auto written = platform::writeFileReplacing(target, "neu", 0666);
  ASSERT_FALSE(written);
  // Refused for what the file is: tried again as a passing hold, the refusal would be the system's access error.
  EXPECT_TRUE(written.error().text.ends_with(": the destination is read-only")) << written.error().text;
  EXPECT_EQ(readFile(target), "alt");
  EXPECT_NE(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
  ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Replacing keeps what the old file had, as Windows programs do when they save over a document.
TEST(FileReplace, KeepsTheAttributesOfTheReplacedFile) {
  TempFolder folder("Ersetzen Attribute");
  const auto target = folder / "Liste.xlsx";
  writeFile(target, "alt");
  ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  if ((::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN) == 0) {
    GTEST_SKIP() << "this file system keeps no hidden attribute (wine keeps it in an extended attribute)";
  }
  auto written = platform::writeFileReplacing(target, "neu", 0666);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(readFile(target), "neu");
  EXPECT_NE(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  // New content is due for the next backup.
  EXPECT_NE(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_ARCHIVE, 0u);
}

// The SDDL text of a file's DACL, with whether it is protected from the folder's inheritance ("D:P...").
std::wstring daclOf(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
    return L"?";
  }
  wchar_t* text = nullptr;
  std::wstring sddl = L"?";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
    sddl = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return sddl;
}

// The SID of the account this test runs as, in SDDL's text form.
std::wstring ownAccount() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  const platform::win::UniqueHandle owned(token);
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD length = 0;
  if (!::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) return L"";
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return L"";
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

// An administrator who narrowed a document's permissions keeps them when the add-in saves over it: the new
// file takes the old one's DACL, protected as it was, where a rename alone would give it what the folder
// gives every new file.
TEST(FileReplace, KeepsThePermissionsOfTheReplacedFile) {
  TempFolder folder("Ersetzen Rechte");
  const auto target = folder / "Gehalt.xlsx";
  writeFile(target, "alt");
  writeFile(folder / "Neu.xlsx", "neu");
  const std::wstring account = ownAccount();
  ASSERT_FALSE(account.empty());
  // Protected: only SYSTEM, the administrators and this account, full access each; nobody else reads.
  const std::wstring narrowed = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + account + L")";
  PSECURITY_DESCRIPTOR wanted = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(narrowed.c_str(), SDDL_REVISION_1, &wanted, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted));
  std::wstring name = target.native();
  const DWORD set = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, dacl, nullptr);
  ::LocalFree(wanted);
  ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
  const std::wstring before = daclOf(target);
  if (before == daclOf(folder / "Neu.xlsx")) {
    GTEST_SKIP() << "this system keeps no permissions set on a file (wine shows those of its Unix mode, "
                 << platform::pathToUtf8(before) << ", whatever is set)";
  }

  auto written = platform::writeFileReplacing(target, "neu", 0666);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(readFile(target), "neu");
  EXPECT_EQ(platform::pathToUtf8(daclOf(target)), platform::pathToUtf8(before));
}

// A security stand-in: the destination answers with the security of `destination`, any other file (the
// new one beside it) with `fresh`, both in SDDL; every set is recorded as asked, and one that names an
// owner is refused where `refusesOwner` says so, as for an account without the restore privilege.
struct SecurityStandIn {
  std::wstring destinationName;
  std::wstring destination;
  std::wstring fresh;
  bool refusesOwner = false;
  struct Set {
    SECURITY_INFORMATION parts;
    std::wstring owner, group, dacl;  // SDDL of each, empty where not given
  };
  std::vector<Set> sets;
};
SecurityStandIn* gStandIn = nullptr;

std::wstring fileNameOf(HANDLE file) {
  wchar_t path[4096] = {};
  const DWORD length = ::GetFinalPathNameByHandleW(file, path, 4096, FILE_NAME_NORMALIZED);
  return std::filesystem::path(std::wstring(path, length)).filename().native();
}

DWORD standInGet(HANDLE file, SECURITY_INFORMATION, PSID* owner, PSID* group, PACL* dacl, PSECURITY_DESCRIPTOR* descriptor) {
  const std::wstring& sddl = fileNameOf(file) == gStandIn->destinationName ? gStandIn->destination : gStandIn->fresh;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor, nullptr)) {
    return ::GetLastError();
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ::GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
  ::GetSecurityDescriptorGroup(*descriptor, group, &defaulted);
  ::GetSecurityDescriptorDacl(*descriptor, &present, dacl, &defaulted);
  return ERROR_SUCCESS;
}

std::wstring sidText(PSID sid) {
  if (sid == nullptr) return L"";
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring result = text;
  ::LocalFree(text);
  return result;
}

std::wstring daclText(PACL dacl) {
  if (dacl == nullptr) return L"";
  SECURITY_DESCRIPTOR holder{};
  ::InitializeSecurityDescriptor(&holder, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&holder, TRUE, dacl, FALSE);
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(&holder, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                              nullptr)) {
    return L"?";
  }
  std::wstring result = text;
  ::LocalFree(text);
  return result;
}

DWORD standInSet(HANDLE, SECURITY_INFORMATION parts, PSID owner, PSID group, PACL dacl) {
  gStandIn->sets.push_back({parts, sidText(owner), sidText(group), daclText(dacl)});
  return gStandIn->refusesOwner && (parts & OWNER_SECURITY_INFORMATION) != 0 ? ERROR_INVALID_OWNER : ERROR_SUCCESS;
}

// The stand-in in place for one test.
class WatchedSecurity {
 public:
  explicit WatchedSecurity(SecurityStandIn& standIn) : before_(platform::win::useFileSecurityCalls(&kCalls)) {
    gStandIn = &standIn;
  }
  WatchedSecurity(const WatchedSecurity&) = delete;
  WatchedSecurity& operator=(const WatchedSecurity&) = delete;
  ~WatchedSecurity() {
    platform::win::useFileSecurityCalls(before_);
    gStandIn = nullptr;
  }

 private:
  static constexpr platform::win::FileSecurityCalls kCalls{standInGet, standInSet};
  const platform::win::FileSecurityCalls* before_;
};

constexpr SECURITY_INFORMATION kAllParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

struct SecurityCase {
  const char* name;
  const wchar_t* destination;
  bool refusesOwner;
  std::vector<SecurityStandIn::Set> sets;
  friend void PrintTo(const SecurityCase& row, std::ostream* out) { *out << row.name; }
};
// What a new file gets in a folder that gives everyone read access, owned by the writing account.
constexpr const wchar_t* kFresh = L"O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-513D:AI(A;ID;FR;;;WD)(A;ID;FA;;;SY)";
const SecurityCase kSecurityCases[] = {
    // A document narrowed to its owner, protected from the folder's inheritance: all of it passes on.
    {"ProtectedPermissionsAndOwner", L"O:BAG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", false,
     {{kAllParts | PROTECTED_DACL_SECURITY_INFORMATION, L"S-1-5-32-544", L"S-1-5-18", L"D:(A;;FA;;;SY)(A;;FA;;;BA)"}}},
    // Permissions that inherit from the folder go on inheriting.
    {"InheritingPermissions", L"O:S-1-5-21-1-2-3-1002G:S-1-5-21-1-2-3-513D:AI(A;;FA;;;S-1-5-21-1-2-3-1002)(A;ID;FR;;;WD)",
     false,
     {{kAllParts | UNPROTECTED_DACL_SECURITY_INFORMATION, L"S-1-5-21-1-2-3-1002", L"S-1-5-21-1-2-3-513",
       L"D:(A;;FA;;;S-1-5-21-1-2-3-1002)(A;ID;FR;;;WD)"}}},
    // Another owner than ourselves needs the restore privilege; without it the permissions still pass.
    {"OwnerRefusedPermissionsStillPass", L"O:BAG:SYD:P(A;;FA;;;BA)", true,
     {{kAllParts | PROTECTED_DACL_SECURITY_INFORMATION, L"S-1-5-32-544", L"S-1-5-18", L"D:(A;;FA;;;BA)"},
      {DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, L"", L"", L"D:(A;;FA;;;BA)"}}},
    // Where the two are alike already, as they mostly are, nothing is set.
    {"AlreadyAlike", kFresh, false, {}},
};

class ReplacedSecurity : public ::testing::TestWithParam<SecurityCase> {};

TEST_P(ReplacedSecurity, PassesToTheNewFileAsTheSystemAnswers) {
  const SecurityCase& row = GetParam();
  TempFolder folder("Ersetzen Sicherheit");
  const auto target = folder / "Gehalt.xlsx";
  writeFile(target, "alt");
  SecurityStandIn standIn{target.filename().native(), row.destination, kFresh, row.refusesOwner, {}};
  {
    const WatchedSecurity watched(standIn);
    auto written = platform::writeFileReplacing(target, "neu", 0666);
    ASSERT_TRUE(written) << written.error().text;
  }
  EXPECT_EQ(readFile(target), "neu");
  ASSERT_EQ(standIn.sets.size(), row.sets.size());
  for (std::size_t i = 0; i < row.sets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(standIn.sets[i].parts, row.sets[i].parts);
    EXPECT_EQ(platform::pathToUtf8(standIn.sets[i].owner), platform::pathToUtf8(row.sets[i].owner));
    EXPECT_EQ(platform::pathToUtf8(standIn.sets[i].group), platform::pathToUtf8(row.sets[i].group));
    EXPECT_EQ(platform::pathToUtf8(standIn.sets[i].dacl), platform::pathToUtf8(row.sets[i].dacl));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplacedSecurity, ::testing::ValuesIn(kSecurityCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A folder of the destination's name is refused for what it is, and stays as it was.
TEST(FileReplace, NeverReplacesAFolder) {
  TempFolder folder("Ersetzen Ordner");
  const auto target = folder / "Belege";
  std::filesystem::create_directory(target);
  writeFile(target / "drin.txt", "drin");
  auto written = platform::writeFileReplacing(target, "neu", 0666);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().text.ends_with(": the destination is a folder")) << written.error().text;
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(readFile(target / "drin.txt"), "drin");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1);
}

// A tenant folder plus a long name beyond MAX_PATH (260 characters) is stored like any other.
TEST(FileReplace, WorksBeyondMaxPath) {
  TempFolder folder("Lange Pfade");
  const auto deep = folder / std::string(200, 'o');
  std::filesystem::create_directory(deep);
  const auto target = deep / (std::string(100, 'n') + ".txt");
  ASSERT_GT(target.native().size(), 300u);
  auto written = platform::writeFileReplacing(target, "lang", 0666);
  ASSERT_TRUE(written) << written.error().text;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(::GetFileAttributesExW((L"\\\\?\\" + target.native()).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 4u);
  platform::removeFile(target);
  EXPECT_EQ(::GetFileAttributesW((L"\\\\?\\" + target.native()).c_str()), INVALID_FILE_ATTRIBUTES);
}

// An upload named like the short 8.3 alias of another file must not replace that file.
TEST(FileReplace, AShortAliasNamesAnotherFile) {
  TempFolder folder("Kurznamen");
  const auto existing = folder / "Quartalsbericht.xlsx";
  writeFile(existing, "Zahlen");
  wchar_t shortPath[MAX_PATH] = {};
  const DWORD length = ::GetShortPathNameW(existing.c_str(), shortPath, MAX_PATH);
  const auto alias = std::filesystem::path(std::wstring(shortPath, length)).filename();
  if (length == 0 || alias == existing.filename()) GTEST_SKIP() << "this volume makes no short names";
  EXPECT_TRUE(platform::namesAnotherFile(folder.path() / alias)) << platform::pathToUtf8(alias);
  EXPECT_FALSE(platform::namesAnotherFile(folder / "QUARTALSBERICHT.XLSX"));
  EXPECT_FALSE(platform::namesAnotherFile(existing));
  EXPECT_FALSE(platform::namesAnotherFile(folder / "neu.txt"));
}

}  // namespace
}  // namespace quillon

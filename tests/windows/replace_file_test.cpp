// Replacing a file that others hold open for a moment, as virus scanners and the search indexer do on every
// Windows machine, and concurrent replaces of one name.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

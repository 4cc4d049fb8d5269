// Tenant folders as administrators write them in config.json, resolved by the system's own rules: the path
// algebra of std::filesystem on MinGW takes \\server\share for a relative path and lands it on drive C:.
#include "platform/platform.hpp"

#include <optional>
#include <string>

#include "platform/windows/win32.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace quillon {
namespace {

struct FolderCase {
  const char* name;
  const char* configured;
  const char* base;                  // the executable's folder
  std::optional<std::string> folder;  // nothing: refused
  friend void PrintTo(const FolderCase& row, std::ostream* out) { *out << row.name; }
};
const FolderCase kFolderCases[] = {
    {"Drive", R"(C:\Daten)", R"(C:\Programme\Quillon)", R"(C:\Daten)"},
    {"DriveWithSlashes", "c:/Daten/Firma/", R"(C:\Programme\Quillon)", R"(C:\Daten\Firma)"},
    {"DriveRoot", R"(D:\)", R"(C:\Programme\Quillon)", R"(D:\)"},
    {"Share", R"(\\fileserver\ablage\Firma)", R"(C:\Programme\Quillon)", R"(\\fileserver\ablage\Firma)"},
    {"ShareWithSlashes", "//fileserver/ablage/Firma", R"(C:\Programme\Quillon)", R"(\\fileserver\ablage\Firma)"},
    {"ShareItself", R"(\\fileserver\ablage)", R"(C:\Programme\Quillon)", R"(\\fileserver\ablage)"},
    {"ShareDotsStayOnTheShare", R"(\\fileserver\ablage\Firma\..\..\Andere)", R"(C:\Programme\Quillon)",
     R"(\\fileserver\ablage\Andere)"},
    {"ExtendedDrive", R"(\\?\C:\Daten)", R"(C:\Programme\Quillon)", R"(C:\Daten)"},
    {"ExtendedShare", R"(\\?\UNC\fileserver\ablage\Firma)", R"(C:\Programme\Quillon)", R"(\\fileserver\ablage\Firma)"},
    {"Relative", "Ablage Müller", R"(C:\Programme\Quillon)", R"(C:\Programme\Quillon\Ablage Müller)"},
    {"RelativeUp", R"(..\Ablage)", R"(C:\Programme\Quillon)", R"(C:\Programme\Ablage)"},
    {"RelativeBesideAShare", "Ablage", R"(\\srv\apps\Quillon)", R"(\\srv\apps\Quillon\Ablage)"},
    {"RootedOnTheExecutablesDrive", R"(\Daten)", R"(D:\Quillon)", R"(D:\Daten)"},
    {"RootedOnTheExecutablesShare", R"(\Daten)", R"(\\srv\apps\Quillon)", R"(\\srv\apps\Daten)"},
    {"DriveRelative", "C:Daten", R"(C:\Programme\Quillon)", std::nullopt},
    {"DriveAlone", "C:", R"(C:\Programme\Quillon)", std::nullopt},
    {"Device", R"(\\.\C:\Daten)", R"(C:\Programme\Quillon)", std::nullopt},
    {"DeviceWithSlashes", "//./pipe/x", R"(C:\Programme\Quillon)", std::nullopt},
    {"ExtendedDevice", R"(\\?\GLOBALROOT\Device\HarddiskVolume1)", R"(C:\Programme\Quillon)", std::nullopt},
    {"ServerWithoutShare", R"(\\fileserver)", R"(C:\Programme\Quillon)", std::nullopt},
    {"ServerAndSeparator", R"(\\fileserver\)", R"(C:\Programme\Quillon)", std::nullopt},
    {"Empty", "", R"(C:\Programme\Quillon)", std::nullopt},
};

class ConfiguredFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ConfiguredFolder, IsResolvedAsWindowsResolvesItOrRefused) {
  const auto& row = GetParam();
  auto folder = platform::resolveFolder(row.configured, row.base);
  if (!row.folder) {
    ASSERT_FALSE(folder) << platform::pathToUtf8(*folder);
    EXPECT_NE(folder.error().text.find(row.configured), std::string::npos) << folder.error().text;
    return;
  }
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_EQ(platform::pathToUtf8(*folder), *row.folder);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfiguredFolder, ::testing::ValuesIn(kFolderCases),
                         [](const auto& row) { return std::string(row.param.name); });

// What the file functions get for a file in a share: the extended form of the share, never drive C:.
TEST(ConfiguredFolder, AFileInAShareStaysOnTheShare) {
  auto folder = platform::resolveFolder("//fileserver/ablage/Firma", R"(C:\Programme\Quillon)");
  ASSERT_TRUE(folder) << folder.error().text;
  const auto file = platform::fileInFolder(*folder, "Vertrag.pdf");
  EXPECT_EQ(platform::pathToUtf8(file), R"(\\fileserver\ablage\Firma\Vertrag.pdf)");
  EXPECT_EQ(platform::win::extendedPath(file), LR"(\\?\UNC\fileserver\ablage\Firma\Vertrag.pdf)");
  const auto temporary = platform::temporarySibling(file);
  EXPECT_TRUE(temporary.native().starts_with(LR"(\\fileserver\ablage\Firma\Vertrag.pdf.)")) << platform::pathToUtf8(temporary);
}

// The folder a service is known by is the one the file system stores, however the path was typed.
TEST(StoredForm, NamesEachComponentAsStored) {
  testing::TempFolder folder("Gespeicherte Schreibweise");
  std::filesystem::create_directory(folder / "Quillon Test");
  const std::wstring original = (folder / "Quillon Test").native();
  std::wstring typed = original;
  for (auto& c : typed) c = static_cast<wchar_t>(::towlower(c));
  const std::wstring stored = platform::win::storedForm(typed);
  EXPECT_EQ(stored, platform::win::storedForm(original));
  EXPECT_TRUE(stored.ends_with(L"\\Quillon Test")) << platform::pathToUtf8(stored);
  EXPECT_EQ(::CompareStringOrdinal(stored.c_str(), -1, original.c_str(), -1, TRUE), CSTR_EQUAL)
      << platform::pathToUtf8(stored);
  EXPECT_TRUE(stored[0] >= L'A' && stored[0] <= L'Z') << platform::pathToUtf8(stored);
  // A component that does not exist keeps how it was written.
  EXPECT_EQ(platform::win::storedForm(typed + L"\\Fehlt Noch"), stored + L"\\Fehlt Noch");
}

// A share that does not answer at boot, a right the service's account lacks: the folder may be there, so
// the check at the start must not send the administrator looking for a missing one. Wine produces few of
// these, so the table is fed Windows' codes.
TEST(LookAtFolder, OnlyNoSuchFolderIsMissing) {
  struct Case {
    const char* name;
    DWORD code;
    platform::FolderState state;
  };
  const Case cases[] = {
      {"NoSuchFile", ERROR_FILE_NOT_FOUND, platform::FolderState::Missing},
      {"NoSuchPath", ERROR_PATH_NOT_FOUND, platform::FolderState::Missing},
      {"AccessDenied", ERROR_ACCESS_DENIED, platform::FolderState::NoAccess},
      {"ShareDeniesTheAccount", ERROR_NETWORK_ACCESS_DENIED, platform::FolderState::NoAccess},
      {"LogonRefusedByTheServer", ERROR_LOGON_FAILURE, platform::FolderState::NoAccess},
      {"ServerNotThereYet", ERROR_BAD_NETPATH, platform::FolderState::Unreachable},
      {"ShareNotOfferedNow", ERROR_BAD_NET_NAME, platform::FolderState::Unreachable},
      {"NetworkUnreachable", ERROR_NETWORK_UNREACHABLE, platform::FolderState::Unreachable},
      {"NetworkTimedOut", ERROR_SEM_TIMEOUT, platform::FolderState::Unreachable},
      {"DriveNotReady", ERROR_NOT_READY, platform::FolderState::Unreachable},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::folderFailure(static_cast<int>(row.code)), row.state);
  }
}

// The plain form ends at MAX_PATH: a deeper folder looked at so would seem not to exist.
TEST(LookAtFolder, AFolderBeyondThePathLimitIsThere) {
  testing::TempFolder folder("Tief");
  std::wstring deep = platform::win::extendedPath(folder.path());
  for (int level = 0; level < 6; ++level) {
    deep += L"\\" + std::wstring(60, static_cast<wchar_t>(L'a' + level));
    ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr)) << ::GetLastError();
  }
  const std::filesystem::path plain(deep.substr(4));
  ASSERT_GT(plain.native().size(), static_cast<std::size_t>(MAX_PATH));
  EXPECT_EQ(platform::lookAtFolder(plain).state, platform::FolderState::Folder);
  EXPECT_EQ(platform::lookAtFolder(plain / "fehlt").state, platform::FolderState::Missing);
}

}  // namespace
}  // namespace quillon

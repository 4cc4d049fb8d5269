// The version resource compiled into quillon-addin-srv.exe, read back the way Explorer reads it.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/windows/win32.hpp"

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "windows/child_process.hpp"

namespace quillon {
namespace {

// Copies the version block of the built executable into memory before each test and answers the
// queries from that copy. One test reads the binary version numbers, the other the strings of a
// single language table.
class VersionResource : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto exe = testing::builtExecutable();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    // A size of 0 means the call failed. The fatal assertion also keeps the test body from running
    // on an empty block.
    ASSERT_GT(size, 0u) << "no version resource in " << exe.string();
    block_.resize(size);
    ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, block_.data()));
  }

  std::string text(const wchar_t* field) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + field;
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block_.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) return "<none>";
    // The length counts the terminating null, which must go or the comparison would fail.
    std::wstring wide(value, length);
    while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
    return platform::pathToUtf8(std::filesystem::path(wide));
  }

  std::vector<char> block_;
};

TEST_F(VersionResource, NumbersAreOneZeroOneZero) {
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block_.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // MAKELONG takes the low word first: MAKELONG(0, 1) is 0x00010000, read as 1.0, so both halves
  // give 1.0.1.0.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 1));
}

TEST_F(VersionResource, TextsNameTheProduct) {
  EXPECT_EQ(text(L"ProductName"), "Quillon Add-In Helper Service");
  EXPECT_EQ(text(L"FileDescription"), "Hilfsservice für Quillon Add-In für Kavrano");
  EXPECT_EQ(text(L"Comments"), "Hilfsservice für Quillon Add-In für Kavrano");
  EXPECT_EQ(text(L"FileVersion"), "1.0.5");
  EXPECT_EQ(text(L"ProductVersion"), "1.0.5");
}

}  // namespace
}  // namespace quillon

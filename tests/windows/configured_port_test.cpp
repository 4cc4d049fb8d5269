// The port an installation reads from the folder's config.json before it touches the running service: a
// file that is there but cannot be read must say why, in the system's words, or the installer's log shows a
// refusal without a reason.
#include "installer/service_start.hpp"

#include "platform/windows/win32.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using testing::TempFolder;
using testing::writeFile;

TEST(ConfiguredPort, ReadsThePortAsTheServiceWouldOrSaysWhyNot) {
  TempFolder folder("Installation Port");
  const std::wstring path = folder.path().native();
  EXPECT_FALSE(installer::configuredPort(path).present);

  writeFile(folder / "config.json", R"({"Storages": [], "PortExtension": 12444})");
  auto found = installer::configuredPort(path);
  EXPECT_TRUE(found.present);
  EXPECT_EQ(found.port, 12444);

  writeFile(folder / "config.json", R"({"Storages": [],})");
  found = installer::configuredPort(path);
  EXPECT_TRUE(found.present);
  EXPECT_FALSE(found.port);
  EXPECT_FALSE(found.why.empty());
}

// An editor or a backup agent holding the file without sharing it.
TEST(ConfiguredPort, AFileHeldWithoutSharingSaysTheSystemsReason) {
  TempFolder folder("Installation gehalten");
  writeFile(folder / "config.json", R"({"PortExtension": 12444})");
  const platform::win::UniqueFileHandle held(::CreateFileW((folder / "config.json").c_str(), GENERIC_READ, 0, nullptr,
                                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  const auto found = installer::configuredPort(folder.path().native());
  EXPECT_TRUE(found.present);
  EXPECT_FALSE(found.port);
  EXPECT_EQ(found.why, "open config.json: " + platform::win::systemErrorText(ERROR_SHARING_VIOLATION));
}

}  // namespace
}  // namespace quillon

#include "platform/platform.hpp"

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

TEST(ExecutableFolder, HoldsTheRunningExecutableAndStaysTheSame) {
  const std::string& folder = platform::executableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(folder.back(), '/');
  EXPECT_NE(folder.back(), '\\');
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe) << exe.error().text;
  const auto name = platform::pathFromUtf8(*exe).filename();
  EXPECT_TRUE(std::filesystem::exists(platform::pathFromUtf8(folder) / name));
  EXPECT_EQ(&platform::executableFolder(), &folder);
  EXPECT_EQ(platform::executableFolder(), folder);
}

TEST(Utf8Paths, NamesWithUmlautsRoundTripThroughTheFileSystem) {
  TempFolder folder;
  const std::string name = "Prüfbericht März ß.txt";
  writeFile(folder / name, "x");
  std::string listed;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    listed = platform::pathToUtf8(entry.path().filename());
  }
  EXPECT_EQ(listed, name);
}

// The file that replaces another is written beside it first, under a name that must fit too, whatever
// the length of the target's name.
TEST(ReplacingWrite, ReplacesAFileWithTheLongestNameAndLeavesNothingElse) {
  TempFolder folder;
  std::string umlauts = "x";
  for (int i = 0; i < 127; ++i) umlauts += "ä";  // 255 bytes, and byte 200 is inside a character
  const bool windows = std::filesystem::path::preferred_separator == L'\\';
  for (const std::string& name : {std::string(255, 'n'), windows ? std::string(127, 'u') : umlauts}) {
    const auto target = folder.path() / platform::pathFromUtf8(name);
    writeFile(target, "alt");
    ASSERT_TRUE(platform::writeFileReplacing(target, "neu", 0644));
    EXPECT_EQ(readFile(target), "neu");
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// Another user of the tenant folder sees a temporary name while its upload runs; the next one must not be
// foreseeable from it: no counter, no shared salt, every digit random.
TEST(TemporaryNames, CannotBeForeseenFromEarlierOnes) {
  TempFolder folder;
  const auto target = folder / "Vertrag.pdf";
  std::set<std::string> names;
  std::set<std::string> firstHalves;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = platform::pathToUtf8(platform::temporarySibling(target).filename());
    ASSERT_TRUE(platform::isTemporarySiblingName(name)) << name;
    names.insert(name);
    firstHalves.insert(name.substr(std::string("Vertrag.pdf.").size(), 8));
  }
  EXPECT_EQ(names.size(), 1000u);
  // A counter in the first eight digits would give a handful of distinct values; random ones nearly 1000.
  EXPECT_GT(firstHalves.size(), 990u);
}

// A reason that names a temporary file names the file it was for; what only looks alike stays.
TEST(TemporaryNames, AreTakenOutOfAReasonThatNamesThem) {
  struct Case {
    std::string_view reason;
    std::string_view shown;
  };
  const Case cases[] = {
      {"open /ablage/same.pdf.b633ff8caf6ba73c.tmp: No such file or directory",
       "open /ablage/same.pdf: No such file or directory"},
      {"rename C:\\Ablage\\a.b.0123456789abcdef.tmp to C:\\Ablage\\a.b: denied", "rename C:\\Ablage\\a.b to C:\\Ablage\\a.b: denied"},
      {"x.0123456789abcdef.tmp and y.fedcba9876543210.tmp", "x and y"},
      {"kurz.0123456789abcde.tmp: too few digits", "kurz.0123456789abcde.tmp: too few digits"},
      {"gross.0123456789ABCDEF.tmp: capitals", "gross.0123456789ABCDEF.tmp: capitals"},
      {".0123456789abcdef.tmp alone", ".0123456789abcdef.tmp alone"},
      {"no file at all", "no file at all"},
  };
  for (const auto& [reason, shown] : cases) EXPECT_EQ(platform::withoutTemporarySuffixes(reason), shown) << reason;
}

// A tenant folder's state as the check at the start reports it: only "no such folder" is Missing.
TEST(LookAtFolder, TellsAFolderAFileAndNothingApart) {
  TempFolder folder("Ablage äö");
  writeFile(folder / "Datei.txt", "kein Ordner");
  struct Case {
    const char* name;
    std::filesystem::path path;
    platform::FolderState state;
  };
  const Case cases[] = {
      {"Folder", folder.path(), platform::FolderState::Folder},
      {"File", folder / "Datei.txt", platform::FolderState::NotAFolder},
      {"Nothing", folder / "fehlt", platform::FolderState::Missing},
      {"NothingUnderNothing", folder / "fehlt" / "auch", platform::FolderState::Missing},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto look = platform::lookAtFolder(row.path);
    EXPECT_EQ(look.state, row.state);
    EXPECT_EQ(look.reason, "");
  }
}

#ifndef _WIN32
// Root passes over every right, so a folder it may not read cannot be made here; a loop of links is a
// folder that cannot be reached on any account, and says so with the system's reason.
TEST(LookAtFolder, ALoopOfLinksIsUnreachableWithTheSystemsReason) {
  TempFolder folder;
  std::filesystem::create_directory_symlink(folder / "Schleife", folder / "Schleife");
  const auto look = platform::lookAtFolder(folder / "Schleife");
  EXPECT_EQ(look.state, platform::FolderState::Unreachable);
  EXPECT_EQ(look.reason, "Too many levels of symbolic links");
}

TEST(LookAtFolder, OnlyNoSuchFolderIsMissing) {
  struct Case {
    const char* name;
    int code;
    platform::FolderState state;
  };
  const Case cases[] = {
      {"NoSuchFolder", ENOENT, platform::FolderState::Missing},
      {"APartIsAFile", ENOTDIR, platform::FolderState::Missing},
      {"NoRight", EACCES, platform::FolderState::NoAccess},
      {"NotPermitted", EPERM, platform::FolderState::NoAccess},
      {"ServerGone", EHOSTDOWN, platform::FolderState::Unreachable},
      {"ServerSilent", ETIMEDOUT, platform::FolderState::Unreachable},
      {"StaleMount", ESTALE, platform::FolderState::Unreachable},
      {"DiskError", EIO, platform::FolderState::Unreachable},
      {"LoopOfLinks", ELOOP, platform::FolderState::Unreachable},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::folderFailure(row.code), row.state);
  }
}
#endif

// Only what an ended process left: names of exactly the temporary pattern, plain files, open by no one.
TEST(LeftoverTemporaries, AreRemovedUnlessSomeoneStillWritesThem) {
  TempFolder folder("Reste äö");
  const auto left = folder / "Bericht.pdf.0123456789abcdef.tmp";
  writeFile(left, "übrig");
  auto writing = platform::OutputFile::createNew(folder / "Laufend.pdf.fedcba9876543210.tmp", 0666);
  ASSERT_TRUE(writing) << writing.error().text;
  const char* others[] = {"Bericht.pdf", "a.tmp", "b.0123456789ABCDEF.tmp", "c.0123456789abcde.tmp",
                          "d.0123456789abcdef.tmp.bak", ".0123456789abcdef.tmp"};
  for (const char* name : others) writeFile(folder / name, "bleibt");
  std::filesystem::create_directory(folder / "e.0123456789abcdef.tmp");

  EXPECT_EQ(platform::removeLeftoverTemporaries(folder.path()), 1u);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(folder / "Laufend.pdf.fedcba9876543210.tmp"));
  for (const char* name : others) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(folder / "e.0123456789abcdef.tmp"));

  // Once its writer is done with it, the file is a leftover too.
  ASSERT_TRUE(writing->close());
  EXPECT_EQ(platform::removeLeftoverTemporaries(folder.path()), 1u);
  EXPECT_EQ(platform::removeLeftoverTemporaries(folder / "fehlt"), 0u);
}

TEST(OutputFile, CreatesAMissingFileAndKeepsWhatAnExistingOneHolds) {
  TempFolder folder;
  const auto path = folder / "created.log";
  {
    auto file = platform::OutputFile::append(path);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->write("first\n"));
  }
  EXPECT_EQ(readFile(path), "first\n");
  {
    auto file = platform::OutputFile::append(path);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->write("second\n"));
  }
  EXPECT_EQ(readFile(path), "first\nsecond\n");
}

TEST(OutputFile, OpenInAMissingFolderFailsNamingThePath) {
  TempFolder folder;
  const auto path = folder / "missing" / "x.log";
  auto file = platform::OutputFile::append(path);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().text.find("x.log"), std::string::npos) << file.error().text;
}

TEST(OutputFile, MovedFromObjectNoLongerWrites) {
  TempFolder folder;
  auto file = platform::OutputFile::append(folder / "moved.log");
  ASSERT_TRUE(file);
  platform::OutputFile target = std::move(*file);
  EXPECT_FALSE(file->write("lost"));
  EXPECT_TRUE(target.write("kept"));
  EXPECT_EQ(readFile(folder / "moved.log"), "kept");
}

}  // namespace
}  // namespace quillon

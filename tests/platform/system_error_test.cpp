// The kinds callers decide on, read from each system's own codes: the table is fed the codes themselves,
// since few of them can be made to happen here, and the failures that can be made show that the file
// functions carry the kind out to their callers with the text the log has always shown.
#include "platform/system_error.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/temp_folder.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <cerrno>
#include <system_error>
#endif

namespace quillon {
namespace {

using platform::SystemCode;
using testing::TempFolder;

TEST(SystemErrorKind, ReadsTheSystemsCodesThatCallersDecideOn) {
  struct Case {
    const char* name;
    SystemCode code;
    ErrorKind kind;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"DiskFull", ERROR_DISK_FULL, ErrorKind::NoSpace},
      {"HandleDiskFull", ERROR_HANDLE_DISK_FULL, ErrorKind::NoSpace},
      {"QuotaExceeded", platform::kDiskQuotaExceeded, ErrorKind::NoSpace},
      {"AccessDenied", ERROR_ACCESS_DENIED, ErrorKind::AccessDenied},
      {"ShareAccessDenied", ERROR_NETWORK_ACCESS_DENIED, ErrorKind::AccessDenied},
      {"WriteProtected", ERROR_WRITE_PROTECT, ErrorKind::AccessDenied},
      {"FileNotFound", ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
      {"PathNotFound", ERROR_PATH_NOT_FOUND, ErrorKind::NotFound},
      {"ServerNotFound", ERROR_BAD_NETPATH, ErrorKind::NotFound},
      {"ShareNotFound", ERROR_BAD_NET_NAME, ErrorKind::NotFound},
      {"SharingViolation", ERROR_SHARING_VIOLATION, ErrorKind::InUse},
      {"LockViolation", ERROR_LOCK_VIOLATION, ErrorKind::InUse},
      {"MappedBySomeone", ERROR_USER_MAPPED_FILE, ErrorKind::InUse},
      {"ConnectionReset", WSAECONNRESET, ErrorKind::ConnectionEnded},
      {"ConnectionAborted", WSAECONNABORTED, ErrorKind::ConnectionEnded},
      {"NotConnected", WSAENOTCONN, ErrorKind::ConnectionEnded},
      {"ShutDown", WSAESHUTDOWN, ErrorKind::ConnectionEnded},
      {"NetworkNameDeleted", ERROR_NETNAME_DELETED, ErrorKind::ConnectionEnded},
      {"ConnectionAbortedByTheSystem", ERROR_CONNECTION_ABORTED, ErrorKind::ConnectionEnded},
      {"BrokenPipe", ERROR_BROKEN_PIPE, ErrorKind::ConnectionEnded},
      {"DeviceError", ERROR_CRC, ErrorKind::Other},
      {"FileExists", ERROR_FILE_EXISTS, ErrorKind::Other},
      {"TimedOut", WSAETIMEDOUT, ErrorKind::Other},
      {"Success", ERROR_SUCCESS, ErrorKind::Other},
  };
#else
  const Case cases[] = {
      {"NoSpace", ENOSPC, ErrorKind::NoSpace},
      {"QuotaExceeded", EDQUOT, ErrorKind::NoSpace},
      {"AccessDenied", EACCES, ErrorKind::AccessDenied},
      {"NotPermitted", EPERM, ErrorKind::AccessDenied},
      {"ReadOnlyVolume", EROFS, ErrorKind::AccessDenied},
      {"NoSuchFile", ENOENT, ErrorKind::NotFound},
      {"NotAFolderOnTheWay", ENOTDIR, ErrorKind::NotFound},
      {"Busy", EBUSY, ErrorKind::InUse},
      {"ExecutableRunning", ETXTBSY, ErrorKind::InUse},
      {"ConnectionReset", ECONNRESET, ErrorKind::ConnectionEnded},
      {"ConnectionAborted", ECONNABORTED, ErrorKind::ConnectionEnded},
      {"BrokenPipe", EPIPE, ErrorKind::ConnectionEnded},
      {"NotConnected", ENOTCONN, ErrorKind::ConnectionEnded},
      {"ShutDown", ESHUTDOWN, ErrorKind::ConnectionEnded},
      {"InputOutput", EIO, ErrorKind::Other},
      {"FileExists", EEXIST, ErrorKind::Other},
      {"TimedOut", ETIMEDOUT, ErrorKind::Other},
      {"Interrupted", EINTR, ErrorKind::Other},
      {"Success", 0, ErrorKind::Other},
  };
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(platform::systemErrorKind(c.code), c.kind) << c.name;
    EXPECT_EQ(platform::systemError("write", c.code).kind, c.kind) << c.name;
  }
}

TEST(SystemError, SaysWhatFailedAndTheSystemsMessage) {
#ifdef _WIN32
  const Error error = platform::systemError("flush C:\\Daten\\a.pdf", ERROR_DISK_FULL);
  EXPECT_TRUE(error.text.starts_with("flush C:\\Daten\\a.pdf: ")) << error.text;
  EXPECT_GT(error.text.size(), std::string("flush C:\\Daten\\a.pdf: ").size()) << error.text;
#else
  const Error error = platform::systemError("write", ENOSPC);
  EXPECT_EQ(error.text, "write: " + std::generic_category().message(ENOSPC));
#endif
  EXPECT_EQ(error.kind, ErrorKind::NoSpace);
}

TEST(SystemError, TheFileFunctionsCarryTheKindOut) {
  TempFolder folder;
  auto missing = platform::OutputFile::createNew(folder / "missing" / "a.pdf", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound) << missing.error().text;
  EXPECT_TRUE(missing.error().text.starts_with("open ")) << missing.error().text;
#ifndef _WIN32
  // The one full disk every Linux machine has.
  auto full = platform::OutputFile::append("/dev/full");
  ASSERT_TRUE(full) << full.error().text;
  auto written = full->write("a");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "write: " + std::generic_category().message(ENOSPC));
  EXPECT_EQ(written.error().kind, ErrorKind::NoSpace);
#endif
}

}  // namespace
}  // namespace quillon

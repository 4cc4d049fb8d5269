/*
 * Maps Win32 and Winsock error codes to the portable error kinds, and separately renders a code as
 * text; neither function keeps state.
 */
#include "platform/system_error.hpp"

#include <string>

// Winsock before <windows.h>, which would otherwise pull in the old winsock.h.
#include <winsock2.h>

#include "platform/windows/win32.hpp"

namespace quillon::platform {

// Both families fit one switch because their numbers don't overlap: ERROR_BROKEN_PIPE is 109,
// WSAECONNRESET 10054.
ErrorKind systemErrorKind(SystemCode code) {
  switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kDiskQuotaExceeded: return ErrorKind::NoSpace;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return ErrorKind::AccessDenied;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ErrorKind::NotFound;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    // Windows refuses to truncate a file while a section of it is mapped.
    case ERROR_USER_MAPPED_FILE: return ErrorKind::InUse;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
    // Overlapped socket I/O can report a reset connection this way instead of as WSAECONNRESET.
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED:
    case ERROR_BROKEN_PIPE: return ErrorKind::ConnectionEnded;
    // Zero and WSAETIMEDOUT land here too.
    default: return ErrorKind::Other;
  }
}

std::string systemMessage(SystemCode code) { return win::systemErrorText(code); }

}  // namespace quillon::platform

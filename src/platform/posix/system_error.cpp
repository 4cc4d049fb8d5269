/*
 * Sorts errno values into the few kinds callers can act on, and gives the text for a code
 * separately.
 */
#include "platform/system_error.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace quillon::platform {

ErrorKind systemErrorKind(SystemCode code) {
  switch (code) {
    // A used-up disk quota counts as a full disk: to the writer, both mean no room.
    case ENOSPC:
    case EDQUOT: return ErrorKind::NoSpace;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::AccessDenied;
    case ENOENT:
    case ENOTDIR: return ErrorKind::NotFound;
    case EBUSY:
    case ETXTBSY: return ErrorKind::InUse;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN: return ErrorKind::ConnectionEnded;
    default: return ErrorKind::Other;
  }
}

std::string systemMessage(SystemCode code) { return std::generic_category().message(code); }

}  // namespace quillon::platform

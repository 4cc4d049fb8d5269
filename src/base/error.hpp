// The one failure type of the project: a human-readable text, and the kind of failure for the few callers
// that answer differently for one (like std::error_code's value beside its message). Operations that can
// fail return std::expected<T, Error>; wrap() adds our context in front of a cause so the log reads
// outermost first, and keeps the cause's kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quillon {

// Only kinds that some caller decides on; every other failure is `Other`, and its text says what it was.
// The first group is what the system said, mapped once per system from errno or Windows' error codes
// (platform/system_error.hpp); the rest is what this program decided.
enum class ErrorKind : std::uint8_t {
  Other,
  NoSpace,           // the disk, or the account's quota on it, is full
  AccessDenied,      // the system refused the account, or the volume is read-only
  NotFound,          // a file or folder on the way is not there
  InUse,             // another process holds the file
  ConnectionEnded,   // the peer closed or reset the connection
  RefusedName,       // a file name that may not be stored: a path, an alias, a temporary file's
  FileSystem,        // the file system refused to store a file, for a reason of no kind above
  MalformedRequest,  // the request's body breaks HTTP's rules: the client's fault
  FieldsTooLarge,    // the request's trailer fields are beyond the header's limits
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

[[nodiscard]] inline Error makeError(std::string text, ErrorKind kind = ErrorKind::Other) {
  return Error{std::move(text), kind};
}

// "context: cause", the cause's text at the end, of the cause's kind.
[[nodiscard]] inline Error wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text;
  return Error{std::move(text), cause.kind};
}

}  // namespace quillon

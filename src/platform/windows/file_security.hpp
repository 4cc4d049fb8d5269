// The calls through which a replaced file's owner, group and permissions pass to the file that replaces it.
// Wine keeps no DACL of a file's own (it shows one made from the Unix mode, whatever is set), so only the
// calls can show that the destination's security was read and given: a test puts stand-ins in their place.
#pragma once

#include "platform/windows/win32.hpp"

#include <aclapi.h>

namespace quillon::platform::win {

struct FileSecurityCalls {
  // GetSecurityInfo(file, SE_FILE_OBJECT, parts, owner, group, dacl, nullptr, descriptor): the descriptor,
  // which the three point into, is for LocalFree.
  DWORD (*get)(HANDLE file, SECURITY_INFORMATION parts, PSID* owner, PSID* group, PACL* dacl,
               PSECURITY_DESCRIPTOR* descriptor);
  // SetSecurityInfo(file, SE_FILE_OBJECT, parts, owner, group, dacl, nullptr).
  DWORD (*set)(HANDLE file, SECURITY_INFORMATION parts, PSID owner, PSID group, PACL dacl);
};

// The calls every replace goes through: the system's, unless a test has put its own in place.
[[nodiscard]] const FileSecurityCalls& fileSecurityCalls();
// Puts `calls` in place (nullptr: the system's again) and returns those in place before.
const FileSecurityCalls* useFileSecurityCalls(const FileSecurityCalls* calls);

}  // namespace quillon::platform::win

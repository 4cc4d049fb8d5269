// WinHTTP's error codes in words an administrator can act on: what the Kavrano query's error says, whichever
// client made the query.
#pragma once

#include <string>

#include "platform/windows/win32.hpp"

namespace quillon::platform::win {

// `certificateFlags`: what WinHTTP's secure-failure notice said about the server's certificate, if anything.
[[nodiscard]] std::string winHttpErrorText(DWORD code, DWORD certificateFlags = 0);

}  // namespace quillon::platform::win

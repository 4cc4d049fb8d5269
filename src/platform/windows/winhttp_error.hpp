// WinHTTP's error codes in words an administrator can act on: what the Kavrano query's error says; the
// failures the plain client meets as well are said in its words.
#pragma once

#include <string>

#include "platform/windows/win32.hpp"

namespace quillon::platform::win {

// `certificateFlags`: what WinHTTP's secure-failure notice said about the server's certificate, if anything.
[[nodiscard]] std::string winHttpErrorText(DWORD code, DWORD certificateFlags = 0);

}  // namespace quillon::platform::win

// Who this installation is: the service name and display name carry a key derived from the installation
// folder, so copies in different folders install side by side.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/platform.hpp"

namespace quillon {

inline constexpr std::string_view kServiceNameBase = "QuillonAddInSrv";
inline constexpr std::string_view kDisplayNameBase = "Quillon Add-In Helper Service";
inline constexpr std::string_view kServiceDescription = "Hilfsservice für Quillon Add-In für Kavrano";

// 32 lower-case hexadecimal digits of the MD5 of the text's bytes.
[[nodiscard]] std::expected<std::string, Error> createMD5(std::string_view text);

// Name "QuillonAddInSrv (<key>)", display name "Quillon Add-In Helper Service (<key>)", where the key is
// createMD5 of the folder text exactly as given (no case folding, no normalisation).
[[nodiscard]] std::expected<platform::ServiceIdentity, Error> serviceIdentity(std::string_view folder);

}  // namespace quillon

# The zip an administrator unpacks: the executable, the guide as README.txt and an example configuration,
# and beside the zip a SHA256SUMS file. `cmake --build --preset windows --target package` makes it.

# Notepad on older Windows shows UTF-8 without a byte-order mark as the ANSI code page and joins lines
# without CR: the guide goes out with CRLF and a BOM, its source stays plain UTF-8.
set(guide "${CMAKE_BINARY_DIR}/package/README.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/package/README.txt")
# The guide names the package's version and says whether this build is signed. The signing settings are
# read when the build is configured, as cmake/sign reads them when it builds: configure and build with the
# same environment.
string(REGEX REPLACE "^v" "" QUILLON_PACKAGE_VERSION "${QUILLON_VERSION}")
if("$ENV{QUILLON_SIGNING_CERTIFICATE}" STREQUAL "")
  set(QUILLON_SIGNING_NOTE "This release is not signed.")
else()
  set(QUILLON_SIGNING_NOTE "This release is signed.")
endif()
file(READ "${PROJECT_SOURCE_DIR}/package/README.txt" guide_text)
string(CONFIGURE "${guide_text}" guide_text @ONLY)
string(REPLACE "\n" "\r\n" guide_text "${guide_text}")
string(ASCII 239 187 191 utf8_bom)
file(WRITE "${guide}" "${utf8_bom}${guide_text}")
# The example is copied and edited in Notepad too: the same line ends, no BOM (JSON has none).
set(example "${CMAKE_BINARY_DIR}/package/config.example.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/package/config.example.json")
file(READ "${PROJECT_SOURCE_DIR}/package/config.example.json" example_text)
string(REPLACE "\n" "\r\n" example_text "${example_text}")
file(WRITE "${example}" "${example_text}")

install(TARGETS quillon-addin-srv RUNTIME DESTINATION .)
install(FILES "${guide}" "${example}" DESTINATION .)

set(package_version "${QUILLON_PACKAGE_VERSION}")

# The Windows Installer package beside the zip, for fleets: wixl (Debian's msitools) builds it from
# package/quillon-addin-srv.wxs out of a folder holding the files it packs (wixl takes relative names only),
# then it is signed like the executable. Its version is the numeric part of QUILLON_VERSION.
find_program(WIXL wixl REQUIRED)
set(msi_stage "${CMAKE_BINARY_DIR}/msi")
set(QUILLON_MSI "${CMAKE_BINARY_DIR}/quillon-addin-srv-${package_version}-windows-x64.msi")
add_custom_command(OUTPUT "${QUILLON_MSI}"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${msi_stage}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${msi_stage}"
  COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:quillon-addin-srv>" "$<TARGET_FILE:quillon-msi-actions>" "${guide}"
          "${example}" "${msi_stage}"
  COMMAND "${CMAKE_COMMAND}" -E chdir "${msi_stage}" "${WIXL}" -a x64 -D "Version=${package_version}"
          -D Exe=quillon-addin-srv.exe -D Guide=README.txt -D Example=config.example.json
          -D Actions=quillon-msi-actions.dll -o "${QUILLON_MSI}" "${PROJECT_SOURCE_DIR}/package/quillon-addin-srv.wxs"
  COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/sign" "${QUILLON_MSI}"
  DEPENDS quillon-addin-srv quillon-msi-actions "${PROJECT_SOURCE_DIR}/package/quillon-addin-srv.wxs" "${guide}"
          "${example}"
  VERBATIM)
add_custom_target(quillon-msi ALL DEPENDS "${QUILLON_MSI}")
# Once in every build: whether the Windows files are signed.
add_custom_target(quillon-signing-note ALL COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/sign" --say-whether VERBATIM)
# SHA256SUMS names it beside the zip.
set(CPACK_QUILLON_MSI "${QUILLON_MSI}")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quillon-addin-srv)
set(CPACK_PACKAGE_VERSION "${package_version}")
# CPack's own module reuses CPACK_PACKAGE_FILE_NAME for the source package; the tests need this one.
set(QUILLON_PACKAGE_FILE "${CMAKE_BINARY_DIR}/quillon-addin-srv-${package_version}-windows-x64.zip")
set(CPACK_PACKAGE_FILE_NAME "quillon-addin-srv-${package_version}-windows-x64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package_checksums.cmake")
include(CPack)

# Run by CPack once it has made the package, before it copies it from its staging folder to
# CPACK_PACKAGE_DIRECTORY: SHA256SUMS goes there beside it, in the form `sha256sum -c` checks, with the
# MSI (already beside it: the build made it before the package).
set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES CPACK_QUILLON_MSI)
  file(SHA256 "${package}" hash)
  get_filename_component(name "${package}" NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${sums}")

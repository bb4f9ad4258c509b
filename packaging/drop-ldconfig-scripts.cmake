# Run by cpack after the packages are built: CPack gives a package with a library in the
# multiarch directory maintainer scripts that call ldconfig; libveq1 has its ldconfig
# trigger instead, so the scripts are taken out and the package built again.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^libveq1_")
    continue()
  endif()
  set(root "${CPACK_TOPLEVEL_DIRECTORY}/libveq1-root")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${root}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${root}/DEBIAN/postinst" "${root}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${root}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()

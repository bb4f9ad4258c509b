# cpack -G DEB: one package with the tools, veqd, the library (in the multiarch directory)
# and its header, the manual pages (gzipped), veq.pc, both units, the rotation of the shared
# service's log, and the copyright file.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veq)
set(CPACK_PACKAGE_VENDOR "VEQ")
set(CPACK_PACKAGE_CONTACT "VEQ developers <veq@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VEQ service, its client library and command-line tools")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The packager reads what each binary loads (veqd: the C++ run-time and SQLite too).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst
  ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

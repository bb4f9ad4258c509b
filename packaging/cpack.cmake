# cpack -G DEB: three packages, as Debian shapes a library.
#   libveq1     the client library, with its shlibs file and an ldconfig trigger
#   libveq-dev  its header, the libVEQ.so link, veq.pc and the section 3 pages
#   veq         veqd, the tools, both units, the sysusers and logrotate files, sections 1 and 8
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev service)
set(CPACK_PACKAGE_NAME veq)
set(CPACK_PACKAGE_VENDOR "VEQ")
set(VEQ_MAINTAINER "VEQ developers <developers@veq.dev>" CACHE STRING "The packages' Maintainer")
set(CPACK_PACKAGE_CONTACT "${VEQ_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEQ_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://veq.dev/")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The packager reads what each binary loads (veqd: the C++ run-time and SQLite too); the
# library of this project itself is named by hand below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
set(veq_same "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libveq1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# What a program built against it depends on, and the ldconfig trigger that keeps the
# loader's cache current (a trigger, not ldconfig run from a maintainer script).
file(WRITE ${CMAKE_BINARY_DIR}/packaging/libveq1/shlibs "libVEQ 1 libveq1 (>= ${PROJECT_VERSION})\n")
configure_file(${CMAKE_CURRENT_LIST_DIR}/libveq1.triggers ${CMAKE_BINARY_DIR}/packaging/libveq1/triggers
  COPYONLY)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/libveq1/shlibs
  ${CMAKE_BINARY_DIR}/packaging/libveq1/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/drop-ldconfig-scripts.cmake)
set(CPACK_COMPONENT_LIB_DESCRIPTION "client library of the VEQ event service
libVEQ.so.1 carries the calls of the VEQ command-line tools (reset, signal and
wait for events, add to the log, halt) over a Unix socket to the veqd service,
one connection per call, with a deadline. It loads nothing but the C library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libveq-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libveq1 ${veq_same}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "development files for the VEQ client library
The header VEQDLL.h, the libVEQ.so link, the pkg-config file veq.pc and the
manual pages of the library's calls, for programs that use the VEQ service
directly rather than through its command-line tools.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME veq)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "libveq1 ${veq_same}, adduser")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst
  ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "event service with a durable log, and its tools
veqd keeps named events, tasks and a log for the scripts of one machine, and
answers each request only once its effect is written. VEQPOST signals an event,
VEQCLEAR resets one by task, by event or both, VEQWAIT waits for one, VEQNOTE
adds a line to the log and VEQHALT stops the service. A systemd unit runs one
service shared by the members of group veq, as its own sandboxed system user.")
include(CPack)

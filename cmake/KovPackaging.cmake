# The Debian package: `cpack -G DEB` in a build directory configured with
# -DCMAKE_INSTALL_PREFIX=/usr makes kovpasswd_VERSION-1_ARCH.deb with
# kovadmin, libkovhost, the module, the manual pages, the example settings
# (a conffile), the copyright and the Debian changelog (component runtime and
# debian). The headers and the pkg-config and CMake files (component devel)
# are for building host programs and stay out of it.
set(KOV_DEB_MAINTAINER "kovpasswd developers <kovpasswd@example.org>"
  CACHE STRING "Maintainer field of the Debian package")
set(KOV_DEB_VERSION "${PROJECT_VERSION}-1")

# Debian's changelog, installed only by the component debian (a plain
# `cmake --install` leaves it out).
set(_kov_pkg ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${_kov_pkg}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${_kov_pkg}/changelog.Debian.gz
  COMMAND ${KOV_GZIP} -9nc ${_kov_pkg}/changelog.Debian > ${_kov_pkg}/changelog.Debian.gz
  DEPENDS ${_kov_pkg}/changelog.Debian
  VERBATIM)
add_custom_target(kov_debian_changelog ALL DEPENDS ${_kov_pkg}/changelog.Debian.gz)
install(FILES ${_kov_pkg}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

# Control files: the example settings are a conffile (an upgrade keeps the
# administrator's edits); the ldconfig trigger refreshes the loader's cache
# for libkovhost. (CPack adds postinst and postrm scripts that call ldconfig
# as well, for packages without the trigger; lintian warns of them.)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/conffiles.in ${_kov_pkg}/conffiles @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/triggers ${_kov_pkg}/triggers COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/cpack-options.cmake.in
  ${_kov_pkg}/cpack-options.cmake @ONLY)

set(CPACK_PACKAGE_NAME kovpasswd)
set(CPACK_PACKAGE_VENDOR "the kovpasswd developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KOV_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flat-file account database backend and its admin tool")
set(CPACK_PACKAGE_DESCRIPTION "\
kovpasswd keeps the accounts of a host server's account database in one flat
text file, one line per account, and is safe with many processes changing
the file at once. This package holds the backend module, the host library
libkovhost that loads it, and kovadmin, the administrators' command to list,
show, add, change, rename and delete accounts.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PROJECT_CONFIG_FILE ${_kov_pkg}/cpack-options.cmake)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
# One package from two components of this tree.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};kovpasswd;runtime;/"
  "${PROJECT_BINARY_DIR};kovpasswd;debian;/")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KOV_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_kov_pkg}/conffiles ${_kov_pkg}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

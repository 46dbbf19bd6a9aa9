# The files a host program builds against the installed libkovhost with:
# kovhost.pc for pkg-config and the CMake package for find_package(kovhost).
# Both name the install prefix only, never the build tree.
include(CMakePackageConfigHelpers)

# pkg-config wants paths below ${prefix} where they are; GNUInstallDirs may
# hold absolute ones (a packager's -DCMAKE_INSTALL_LIBDIR=/usr/lib64).
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KOV_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KOV_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(KOV_PC_MODULEDIR "\${libdir}/kovpasswd")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kovhost.pc.in ${PROJECT_BINARY_DIR}/kovhost.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kovhost.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)

set(_kov_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kovhost)
install(EXPORT kovhostTargets NAMESPACE kovhost::
  DESTINATION ${_kov_cmake_dir} COMPONENT devel)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kovhostConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kovhostConfig.cmake
  INSTALL_DESTINATION ${_kov_cmake_dir}
  PATH_VARS KOV_MODULE_INSTALL_SUBDIR)
# 0.x: a new minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kovhostConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kovhostConfig.cmake
              ${PROJECT_BINARY_DIR}/kovhostConfigVersion.cmake
  DESTINATION ${_kov_cmake_dir} COMPONENT devel)

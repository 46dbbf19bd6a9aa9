# How installed files find each other, and what of the build tree they keep.
#
# RUNPATH (KOV_PROGRAM_INSTALL_RPATH, for the installed program): under a
# system prefix (/usr, where the library lands in a directory the dynamic
# loader searches anyway) none, as Debian's policy wants. Under any other
# prefix (/usr/local, /opt/...) one relative to the program ($ORIGIN), so the
# installed tree finds its library without ldconfig and still works when moved
# as a whole. Never an absolute path, never one of the build tree, and never
# an empty entry (the loader reads one as the current directory): see
# kov_program_runpath() below. The library and the module need none: whoever
# loads the module has loaded libkovhost already.
file(RELATIVE_PATH _kov_sbin_to_lib "${CMAKE_INSTALL_FULL_SBINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
set(_kov_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES}
                        ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
list(FIND _kov_system_libdirs "${CMAKE_INSTALL_FULL_LIBDIR}" _kov_libdir_is_system)
if(_kov_libdir_is_system EQUAL -1)
  set(KOV_PROGRAM_INSTALL_RPATH "\$ORIGIN/${_kov_sbin_to_lib}")
else()
  set(KOV_PROGRAM_INSTALL_RPATH "")
endif()

# kov_program_runpath(TARGET DESTINATION): the RUNPATH of an installed program
# that links libkovhost, in the build tree and installed in DESTINATION (below
# the prefix). CMake's own handling pads a build tree's RUNPATH with empty
# entries, room for it to write the installed one in place, and an empty entry
# makes the loader search the current directory: run from a directory holding
# a planted libnettle.so.8, the program would load that. So the build tree
# gets libkovhost's place relative to the program ($ORIGIN/../host: the
# program's bytes do not depend on where the tree is, and a build tree moved
# as a whole still works) and, where there is one, the installed RUNPATH
# after it; installing then sets the installed one alone (or none), which
# never needs more room.
function(kov_program_runpath target destination)
  get_target_property(program_dir ${target} BINARY_DIR)
  get_target_property(library_dir kovhost BINARY_DIR)
  file(RELATIVE_PATH to_library "${program_dir}" "${library_dir}")
  set(build_runpath "\$ORIGIN/${to_library}")
  if(NOT KOV_PROGRAM_INSTALL_RPATH STREQUAL "")
    list(APPEND build_runpath "${KOV_PROGRAM_INSTALL_RPATH}")
  endif()
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${build_runpath}")
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}")
  if(KOV_PROGRAM_INSTALL_RPATH STREQUAL "")
    install(CODE "file(RPATH_REMOVE FILE \"${installed}\")" COMPONENT runtime)
  else()
    install(CODE "file(RPATH_SET FILE \"${installed}\" NEW_RPATH \"${KOV_PROGRAM_INSTALL_RPATH}\")"
      COMPONENT runtime)
  endif()
endfunction()

# The account file is state (the FHS's /var/lib), in a directory of its own
# that only its owner may enter: it holds password hashes. This is the one
# place that names the default of the host setting "kov passwd file"; the
# installed example settings show it. /var/lib/kovpasswd/kovpasswd for the
# prefix /usr, <prefix>/var/lib/kovpasswd/kovpasswd for others.
set(KOV_STATE_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/kovpasswd")
set(KOV_DEFAULT_PASSWD_FILE "${KOV_STATE_DIR}/kovpasswd")

# Where the module goes, below the prefix and in full.
set(KOV_MODULE_INSTALL_SUBDIR "${CMAKE_INSTALL_LIBDIR}/kovpasswd")
set(KOV_MODULE_INSTALL_DIR "${CMAKE_INSTALL_FULL_LIBDIR}/kovpasswd")

# The shipped code is hardened as Debian builds its packages: a stack
# protector, a relocation table resolved at load time and then made
# read-only, and _FORTIFY_SOURCE=2, which checks the sizes of buffers that the
# compiler can see in calls such as fgets, read and snprintf (it then calls
# the C library's checking variants, __fgets_chk and so on, which the tests'
# fault shims stand in for as well). Fortification needs the optimiser, so a
# build without it (CMake's Debug) leaves it out; where the flags name a level
# already (dpkg-buildflags), that one holds. The sanitizer build leaves it out
# too: the checking variants bypass the sanitizer's own checks of those calls.
function(kov_harden)
  set(fortify "")
  if(NOT KOV_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    set(fortify "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
  endif()
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE -fstack-protector-strong ${fortify})
    target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endforeach()
endfunction()

# The shipped code records paths relative to the source tree (in __FILE__, so
# in log lines and allocator messages, and in debug information), not where
# this tree happened to be built: the same sources give the same binaries.
# The directories themselves (the debug information's compilation directory
# is the build directory, without a trailing slash) become "."; the compilers
# try the maps given last first (GCC) or the longest first (clang), so a file
# below them gets the slash-ended map.
function(kov_reproducible_paths)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE
      "-ffile-prefix-map=${PROJECT_BINARY_DIR}=."
      "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
      "-ffile-prefix-map=${PROJECT_BINARY_DIR}/="
      "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
  endforeach()
endfunction()

# kovadmin's default settings file lives in <sysconfdir>/kovpasswd/: /etc
# for the prefix /usr, <prefix>/etc otherwise.
set(KOV_ADMIN_CONF_INSTALL_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kovpasswd")

# kov_install_keeping(FILE DIR NAME COMPONENT): installs FILE as DIR/NAME
# (DIR absolute) unless that exists already: installing again never
# overwrites settings an administrator has edited.
function(kov_install_keeping file dir name component)
  install(CODE "set(KOV_KEEP_FILE \"${file}\")
set(KOV_KEEP_DIR \"${dir}\")
set(KOV_KEEP_NAME \"${name}\")" COMPONENT ${component})
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/KovInstallKeep.cmake COMPONENT ${component})
endfunction()

# The parts of the tree that need a library kovadmin and the module do not:
# the tests (GoogleTest) and the benchmarks (Google Benchmark). A plain
# `cmake -S . -B build` must build what gets installed on a machine without
# them, so each part's option takes three values:
#   AUTO (the default)  built when its library is found; otherwise left out,
#                       with one line saying so and what brings it back
#   ON                  wanted: a library that is not found stops the configure
#   OFF                 left out
# scripts/test.sh installs both libraries, so AUTO builds everything there.
#
# kov_optional_part(OPTION PACKAGE DEBIAN_PACKAGE WHAT) declares OPTION, looks
# for PACKAGE (quietly: a miss is not an error in AUTO) and sets OPTION_ENABLED
# in the caller's scope.
function(kov_optional_part option package debian_package what)
  set(${option} AUTO CACHE STRING "Build ${what} (${package}): AUTO, ON or OFF")
  set_property(CACHE ${option} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${${option}}" want)
  set(enabled OFF)
  if(want STREQUAL "AUTO")
    find_package(${package} QUIET)
    if(${package}_FOUND)
      set(enabled ON)
      message(STATUS "kovpasswd: ${what}: built (${package} found)")
    else()
      message(STATUS "kovpasswd: ${what}: left out, ${package} was not found "
                     "(install ${debian_package} to build them; -D${option}=ON insists)")
    endif()
  elseif(${option})
    find_package(${package} QUIET)
    if(NOT ${package}_FOUND)
      message(FATAL_ERROR "kovpasswd: -D${option}=${${option}} asks for ${what}, but "
                          "${package} was not found: install ${debian_package}, or "
                          "configure with -D${option}=AUTO or OFF")
    endif()
    set(enabled ON)
    message(STATUS "kovpasswd: ${what}: built (${package} found, ${option}=${${option}})")
  else()
    message(STATUS "kovpasswd: ${what}: left out (${option}=${${option}})")
  endif()
  set(${option}_ENABLED ${enabled} PARENT_SCOPE)
endfunction()

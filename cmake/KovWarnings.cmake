# Compiler warnings. Every build shows them; KOV_WERROR makes them errors, as
# scripts/test.sh (and so CI) and developers want, while a user's or a
# packager's build with another compiler version does not stop on a warning
# that version adds.
option(KOV_WERROR "Treat compiler warnings as errors (on in scripts/test.sh)" OFF)

add_compile_options(-Wall -Wextra)
if(KOV_WERROR)
  add_compile_options(-Werror)
endif()

# GCC 12 at -O3 (the Release build) reports an overlapping copy
# (-Wrestrict) inside libstdc++'s own inlined std::string code for the most
# ordinary concatenation, `"literal" + std::string&&`: it sizes the copy at
# 2^63 bytes and more, which no string has, so the warning is false, and it
# comes and goes with inlining decisions anywhere in the tree. The check below
# asks the compiler itself whether it flags such a concatenation with the
# Release flags; where it does, -Wrestrict is off in Release builds only. The
# other builds (RelWithDebInfo by default, as in scripts/test.sh, and Debug)
# keep the warning, where it is reliable.
# The check only selects a flag, so its "Performing Test ... Failed" would
# read as an error: it runs quietly, and one line says what was selected.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX_FLAGS_RELEASE} -Wall -Werror")
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([=[
#include <string>
std::string tag(int n) { return "[" + std::to_string(n); }
int main(int argc, char **) { return tag(argc).size() == 2 ? 0 : 1; }
]=] KOV_CXX_RELEASE_CONCAT_RESTRICT_CLEAN)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
if(NOT KOV_CXX_RELEASE_CONCAT_RESTRICT_CLEAN)
  add_compile_options($<$<CONFIG:Release>:-Wno-restrict>)
  message(STATUS "kovpasswd: this compiler warns falsely of -Wrestrict in std::string "
                 "at -O3: Release builds use -Wno-restrict")
else()
  message(STATUS "kovpasswd: -Wrestrict stays on in every build type")
endif()

# Tests of what gets installed and shipped: the manual pages under mandoc and
# a staged install (DESTDIR) for the prefix /usr. (The Debian packages are
# built and checked from debian/ by tests/packaging_debian.sh, which
# scripts/test.sh runs: a package build is a build of its own.) The install
# test needs a tree configured for /usr; when this one is not (a developer's
# default /usr/local), the fixture builds one beside it first, without tests
# or benchmarks.
set(_kov_tests ${PROJECT_SOURCE_DIR}/tests)

add_test(NAME packaging_man_lint
  COMMAND bash ${_kov_tests}/packaging_man_lint.sh --version ${PROJECT_VERSION} ${KOV_MAN_PAGES})

# A host program built against a sanitized library is sanitized too.
set(_kov_host_flags "")
set(_kov_sanitized OFF)
if(KOV_SANITIZE)
  set(_kov_host_flags "-fsanitize=address,undefined")
  set(_kov_sanitized ON)
endif()

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_kov_usr_tree ${PROJECT_BINARY_DIR})
else()
  set(_kov_usr_tree ${PROJECT_BINARY_DIR}/packaging/usr-tree)
  add_test(NAME packaging_usr_tree
    COMMAND bash ${_kov_tests}/packaging_usr_tree.sh ${PROJECT_SOURCE_DIR} ${_kov_usr_tree}
            ${CMAKE_GENERATOR} ${CMAKE_BUILD_TYPE} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
            ${_kov_sanitized})
  set_tests_properties(packaging_usr_tree PROPERTIES FIXTURES_SETUP kov_usr_tree TIMEOUT 600)
endif()

add_test(NAME install_staged
  COMMAND bash ${_kov_tests}/install_staged.sh ${_kov_usr_tree} ${PROJECT_SOURCE_DIR}
          ${CMAKE_CXX_COMPILER} "${_kov_host_flags}" ${_kov_sanitized})
set_tests_properties(install_staged PROPERTIES FIXTURES_REQUIRED kov_usr_tree TIMEOUT 300)

# The examples of the manual pages: those of the commands (section 8) run as
# their EXAMPLES section shows them and compared with what kovadmin prints,
# those of the file format (section 5) checked by kovadmin check.
set(_kov_example_pages ${KOV_MAN_PAGES})
list(FILTER _kov_example_pages INCLUDE REGEX "\\.[58]$")
foreach(page ${_kov_example_pages})
  get_filename_component(_kov_page_name ${page} NAME)
  add_test(NAME packaging_man_examples_${_kov_page_name}
    COMMAND bash ${_kov_tests}/packaging_man_examples.sh ${page} $<TARGET_FILE_DIR:kovadmin>)
endforeach()

# README's first source build on a machine without GoogleTest and Google
# Benchmark: it builds what gets installed, and the configure says what it
# leaves out.
add_test(NAME packaging_plain_build
  COMMAND bash ${_kov_tests}/packaging_plain_build.sh ${PROJECT_SOURCE_DIR}
          ${PROJECT_BINARY_DIR}/packaging/plain-build ${CMAKE_GENERATOR} ${CMAKE_C_COMPILER}
          ${CMAKE_CXX_COMPILER})
set_tests_properties(packaging_plain_build PROPERTIES TIMEOUT 600)

# README's example session, run exactly as written with this tree's kovadmin.
add_test(NAME packaging_readme_session
  COMMAND bash ${_kov_tests}/packaging_readme_session.sh ${PROJECT_SOURCE_DIR}/README.md
          $<TARGET_FILE_DIR:kovadmin> ${PROJECT_SOURCE_DIR}/demo)

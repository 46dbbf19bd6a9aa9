# The manual pages in man/ (NAME.SECTION, mdoc or man macros): compressed
# with gzip -9n (no name, no time: the same page gives the same bytes) and
# installed to <datadir>/man/manSECTION/. Tests lint each with mandoc.
file(GLOB KOV_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-9])
find_program(KOV_GZIP gzip REQUIRED)
set(_kov_man_outputs)
foreach(page ${KOV_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${name})
  set(out ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${KOV_GZIP} -9nc ${page} > ${out}
    DEPENDS ${page}
    COMMENT "Compressing manual page ${name}"
    VERBATIM)
  list(APPEND _kov_man_outputs ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT runtime)
endforeach()
add_custom_target(kov_man_pages ALL DEPENDS ${_kov_man_outputs})

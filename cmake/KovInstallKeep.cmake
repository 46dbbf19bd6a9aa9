# Run by `cmake --install` (see kov_install_keeping()): installs KOV_KEEP_FILE
# as KOV_KEEP_DIR/KOV_KEEP_NAME unless a file is there already, which is
# then the administrator's and stays as it is.
set(_kov_target "$ENV{DESTDIR}${KOV_KEEP_DIR}/${KOV_KEEP_NAME}")
if(EXISTS "${_kov_target}" OR IS_SYMLINK "${_kov_target}")
  message(STATUS "Keeping: ${_kov_target}")
else()
  file(INSTALL DESTINATION "${KOV_KEEP_DIR}" TYPE FILE RENAME "${KOV_KEEP_NAME}"
    FILES "${KOV_KEEP_FILE}")
endif()

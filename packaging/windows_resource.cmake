# The Windows resource of the plugin executable: application icon and version information.
# Included from the folder that defines the executable, because the RC language has to be
# enabled where its targets live.
enable_language(RC)

set(BRINDLE_ICON_FILE ${CMAKE_CURRENT_LIST_DIR}/brindle.ico)
configure_file(${CMAKE_CURRENT_LIST_DIR}/brindle.rc.in ${PROJECT_BINARY_DIR}/packaging/brindle.rc @ONLY)

# brindle_add_windows_resource(<target>): link the icon and version resource into <target>.
function(brindle_add_windows_resource target)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/packaging/brindle.rc)
  set_property(SOURCE ${PROJECT_BINARY_DIR}/packaging/brindle.rc APPEND PROPERTY OBJECT_DEPENDS
               ${BRINDLE_ICON_FILE})
endfunction()

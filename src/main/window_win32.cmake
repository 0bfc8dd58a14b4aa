# The Windows window: WebView2 through our own declarations and loader, and
# the program's resources (icon, version block, manifest).
enable_language(RC)
add_library(tervane_window STATIC ${_window_dir}/shell_wv2_frame.cpp
            ${_window_dir}/shell_wv2_host.cpp ${_window_dir}/shell_wv2_page.cpp
            ${_window_dir}/webview2_loader_win32.cpp ${_window_dir}/fatal_notice_win32.cpp
            ${_window_dir}/log_file.cpp ${_window_dir}/devices_held.cpp)
target_link_libraries(tervane_window PUBLIC tervane_bridge tervane_shell
                      PRIVATE tervane_logger tervane_registry tervane_device_lock ole32 shlwapi shell32 advapi32 user32 version)

# The six icon sizes, packed into one .ico.
set(_icon_file ${_icon_dir}/tervane-updater.ico)
add_custom_command(
  OUTPUT ${_icon_file}
  COMMAND ${TERVANE_NODE} ${_window_dir}/icon/pack-ico.mjs ${_icon_file} ${_icon_pngs}
  DEPENDS ${_icon_pngs} ${_window_dir}/icon/pack-ico.mjs
  COMMENT "Packing the program icon"
  VERBATIM)
add_custom_target(tervane_program_icon DEPENDS ${_icon_file})

set(TERVANE_ICON_FILE ${_icon_file} CACHE INTERNAL "The program icon (.ico)")
set(TERVANE_MANIFEST_FILE ${_window_dir}/resources/tervane-updater.manifest)
set(_rc ${CMAKE_CURRENT_BINARY_DIR}/tervane-updater.rc)
configure_file(${_window_dir}/resources/tervane-updater.rc.in ${_rc} @ONLY)
set_source_files_properties(${_rc} PROPERTIES
                            OBJECT_DEPENDS "${_icon_file};${TERVANE_MANIFEST_FILE}")
set(TERVANE_PROGRAM_RESOURCES ${_rc})

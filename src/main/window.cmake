# The program's window and the program itself:
#   tervane_page     the page (ui/), built at build time and embedded file by file
#   tervane_window   the platform's window shell (GTK + WebKitGTK, or WebView2)
#   tervane-updater  the program, once the firmware service and the embedded
#                    update libraries are part of the tree
include(TervaneEmbed)
include(TervaneThirdParty)

set(_window_dir ${CMAKE_CURRENT_LIST_DIR})
set(_ui_dir ${PROJECT_SOURCE_DIR}/ui)

find_program(TERVANE_NODE node)
find_program(TERVANE_NPM npm)
find_program(TERVANE_RSVG rsvg-convert)
find_program(TERVANE_FLOCK flock)
if(NOT TERVANE_NODE OR NOT TERVANE_NPM OR NOT TERVANE_RSVG)
  message(WARNING "node, npm or rsvg-convert is missing (scripts/bootstrap): no window is built")
  return()
endif()

# --- the page -----------------------------------------------------------------
# Re-runs whenever a source of the page changes. Two build trees share ui/
# (its node_modules and generated/), so the step holds a lock while it runs.
file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS
     ${_ui_dir}/src/* ${_ui_dir}/art/*)
list(APPEND _ui_sources ${_ui_dir}/index.html ${_ui_dir}/vite.config.ts ${_ui_dir}/package.json
     ${_ui_dir}/package-lock.json ${_ui_dir}/scripts/build-assets.mjs
     ${PROJECT_SOURCE_DIR}/VERSION)
set(_page_out ${CMAKE_CURRENT_BINARY_DIR}/page)
set(_page_source ${CMAKE_CURRENT_BINARY_DIR}/page_files.cpp)
if(TERVANE_FLOCK)
  string(MD5 _ui_key ${_ui_dir})
  set(_page_lock ${TERVANE_FLOCK} /tmp/tervane-ui-${_ui_key}.lock)
else()
  set(_page_lock "")
endif()
add_custom_command(
  OUTPUT ${_page_source}
  COMMAND ${_page_lock} ${CMAKE_COMMAND} -DUI_DIR=${_ui_dir} -DOUT_DIR=${_page_out}
          -DSOURCE=${_page_source} -DNPM=${TERVANE_NPM} -DNODE=${TERVANE_NODE}
          -P ${_window_dir}/page/build_page.cmake
  DEPENDS ${_ui_sources} ${_window_dir}/page/build_page.cmake
  COMMENT "Building the page (ui/) and embedding it"
  VERBATIM)
add_library(tervane_page STATIC ${_page_source})
target_include_directories(tervane_page PUBLIC ${_window_dir})

# --- the program icon -----------------------------------------------------------
set(_icon_svg ${_window_dir}/icon/tervane-updater.svg)
set(_icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icon)
set(_icon_pngs "")
foreach(size 16 24 32 48 64 256)
  set(png ${_icon_dir}/tervane-updater-${size}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_icon_dir}
    COMMAND ${TERVANE_RSVG} -w ${size} -h ${size} -o ${png} ${_icon_svg}
    DEPENDS ${_icon_svg}
    COMMENT "Drawing the ${size}-pixel program icon"
    VERBATIM)
  list(APPEND _icon_pngs ${png})
endforeach()

# --- the window shell -----------------------------------------------------------
if(WIN32)
  include(${_window_dir}/window_win32.cmake)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TERVANE_WEBKIT REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0 webkit2gtk-4.1)
  add_library(tervane_window STATIC shell_gtk.cpp app_icon_gtk.cpp fatal_notice_gtk.cpp
              log_file.cpp devices_held.cpp)
  tervane_embed(tervane_window SYMBOL tervane_app_icon_png
                FILE ${_icon_dir}/tervane-updater-256.png)
  target_link_libraries(tervane_window PUBLIC tervane_bridge tervane_shell
                        PRIVATE PkgConfig::TERVANE_WEBKIT tervane_logger tervane_device_lock)
endif()
target_include_directories(tervane_window PUBLIC ${_window_dir})

# --- the program ----------------------------------------------------------------
if(TARGET tervane_guitar_commands AND TARGET tervane_kvt_binding)
  if(TERVANE_PAGE_STATE_HOOK)
    set(_page_state page_state_hook.cpp)
  else()
    set(_page_state page_state_none.cpp)
  endif()
  if(WIN32)
    set(_one_window one_window_win32.cpp)
  else()
    set(_one_window one_window_gtk.cpp)
  endif()
  add_executable(tervane-updater main.cpp ${_one_window} ${_page_state}
                 ${TERVANE_PROGRAM_RESOURCES})
  if(TARGET tervane_program_icon)
    add_dependencies(tervane-updater tervane_program_icon)
  endif()
  target_link_libraries(tervane-updater PRIVATE tervane_window tervane_page
                        tervane_guitar_commands tervane_kvt_binding tervane_device_lock)
  if(NOT WIN32)
    target_link_libraries(tervane-updater PRIVATE PkgConfig::TERVANE_WEBKIT)
  endif()
  if(WIN32)
    # Graphical subsystem: no console window opens with the program.
    set_target_properties(tervane-updater PROPERTIES WIN32_EXECUTABLE ON)
  endif()
else()
  message(STATUS "The firmware service or the embedded libraries are missing: "
                 "tervane-updater is not built yet")
endif()

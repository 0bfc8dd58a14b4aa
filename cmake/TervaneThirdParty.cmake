# Header-only use of Debian's spdlog, fmt, nlohmann/json and CLI11.
#
# The headers are copied into a staged include folder inside the build tree at
# configure time, and only that folder is put on the include path. Adding
# /usr/include itself would hand the mingw cross build glibc's headers. The
# same staging serves the native build, so both builds compile one way.
include_guard(GLOBAL)

set(TERVANE_STAGED_INCLUDE ${CMAKE_BINARY_DIR}/staged-include)
foreach(dir spdlog fmt nlohmann CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/bootstrap")
  endif()
  file(COPY /usr/include/${dir} DESTINATION ${TERVANE_STAGED_INCLUDE})
endforeach()

# -isystem: warnings inside these headers are not ours to fix.
add_library(tervane_fmt INTERFACE)
target_include_directories(tervane_fmt SYSTEM INTERFACE ${TERVANE_STAGED_INCLUDE})
target_compile_definitions(tervane_fmt INTERFACE FMT_HEADER_ONLY)

add_library(tervane_spdlog INTERFACE)
target_link_libraries(tervane_spdlog INTERFACE tervane_fmt)
target_compile_definitions(tervane_spdlog INTERFACE SPDLOG_HEADER_ONLY)

add_library(tervane_json INTERFACE)
target_include_directories(tervane_json SYSTEM INTERFACE ${TERVANE_STAGED_INCLUDE})

add_library(tervane_cli11 INTERFACE)
target_include_directories(tervane_cli11 SYSTEM INTERFACE ${TERVANE_STAGED_INCLUDE})

# Compiler settings shared by every target of the tree.

add_compile_options(-Wall -Wextra)

# Release builds give the same bytes wherever and whenever they are built: no
# build folder in file names the compiler records (__FILE__, debug
# information) and no link time in the Windows files' headers. The source and
# build folders become "tervane" and "tervane/build" (the more specific map is
# given last, and the compiler tries the last one first).
option(TERVANE_REPRODUCIBLE "Map build paths out of the objects and leave time stamps out" OFF)
if(TERVANE_REPRODUCIBLE)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=tervane>"
                      "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=tervane/build>")
  if(WIN32)
    add_link_options(-Wl,--no-insert-timestamp)
  endif()
endif()

# A compiler cache where the machine has one: worktrees and rebuilds of the
# same sources reuse what was compiled (ccache's own settings say how far).
# A release build (TERVANE_REPRODUCIBLE) compiles every object itself.
find_program(TERVANE_CCACHE ccache)
if(TERVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT TERVANE_REPRODUCIBLE)
  set(CMAKE_C_COMPILER_LAUNCHER ${TERVANE_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TERVANE_CCACHE})
endif()

if(WIN32)
  # Target Windows 7 APIs and keep windows.h lean.
  add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX
                          UNICODE _UNICODE)
  # Shipped files carry no symbol tables: the DLLs are embedded in the program.
  add_link_options($<$<CONFIG:Release>:-s>)
endif()

if(TERVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TERVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TERVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TERVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()

# tervane_shared_library(<target> ...sources): a C-ABI shared library named
# exactly <target> on Windows (KVTApp.dll) and lib<target>.so elsewhere.
function(tervane_shared_library name)
  add_library(${name} SHARED ${ARGN})
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  endif()
endfunction()

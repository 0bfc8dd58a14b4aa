# GoogleTest: Debian's prebuilt libraries natively; for the Windows cross build
# the sources of Debian's googletest package, compiled with the cross compiler.
if(CMAKE_CROSSCOMPILING)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Debian's sources trip -Wextra in places; they are not ours to fix.
  foreach(t gtest gtest_main gmock gmock_main)
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -w)
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# tervane_test(<name> SOURCES ... LIBS ...): one GoogleTest executable.
# Natively each case becomes its own ctest entry; under Wine the executable
# is one entry (starting Wine once per case would cost more than the cases).
# The tests' main: under Wine one that ends the program with _Exit once the
# cases ran (tests/support/gtest_main_quick_exit.cpp); natively gtest's own,
# which returns, so the sanitizers' exit checks still run.
if(CMAKE_CROSSCOMPILING)
  add_library(tervane_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/gtest_main_quick_exit.cpp)
  target_link_libraries(tervane_gtest_main PUBLIC GTest::gtest)
else()
  add_library(tervane_gtest_main INTERFACE)
  target_link_libraries(tervane_gtest_main INTERFACE GTest::gtest GTest::gtest_main)
endif()

# One precompiled header for every test program (tests/support/test_pch.h):
# GoogleTest and the standard headers most tests include took most of each
# test file's compile time. It is made once, for a tiny program of its own (so
# it is compiled exactly as test programs are), and reused; where a test's
# flags differ the compiler quietly reads the headers themselves.
add_executable(tervane_test_pch ${PROJECT_SOURCE_DIR}/tests/support/pch_anchor.cpp)
target_link_libraries(tervane_test_pch PRIVATE GTest::gtest)
target_precompile_headers(tervane_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_pch.h)
# The optimisation of every test program (see tervane_test_program below); the
# precompiled header is made with the same.
set(TERVANE_TEST_OPTIMISATION "")
if(CMAKE_CROSSCOMPILING)
  set(TERVANE_TEST_OPTIMISATION -O1)
endif()
target_compile_options(tervane_test_pch PRIVATE ${TERVANE_TEST_OPTIMISATION})

# tervane_test_program(<target>): what every test program shares: the
# precompiled header and these options.
# - With the standard headers read from a precompiled header, GCC 12's
#   flow-based buffer checks report code inside the standard library's own
#   inline string and wide-character copies (false positives it keeps quiet
#   about when the same headers are parsed); test programs leave those three
#   checks off. The library and the program keep every warning.
# - In the Windows (Release, -O3) builds, test programs are compiled at -O1:
#   they are not shipped, the code they test comes from the libraries built
#   as shipped, and -O3 on the test bodies nearly doubled their compile time.
function(tervane_test_program target)
  target_precompile_headers(${target} REUSE_FROM tervane_test_pch)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                                             -Wno-stringop-overread)
  endif()
  target_compile_options(${target} PRIVATE ${TERVANE_TEST_OPTIMISATION})
endfunction()

# WINE_SHARDS <n>: under Wine the cases are split into n ctest entries (with
# GoogleTest's sharding), so a long program runs beside the others instead of
# ending the suite on its own.
function(tervane_test name)
  cmake_parse_arguments(T "" "WINE_SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tervane_gtest_main)
  tervane_test_program(${name})
  if(CMAKE_CROSSCOMPILING)
    # Under Wine, through cmake/wine-gtest: see there why.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "${PROJECT_SOURCE_DIR}/cmake/wine-gtest;${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  if(CMAKE_CROSSCOMPILING AND T_WINE_SHARDS)
    math(EXPR last "${T_WINE_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}.shard${i} COMMAND ${name})
      # Started first: these are the suite's longest entries.
      set_tests_properties(${name}.shard${i} PROPERTIES COST 1000
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_WINE_SHARDS};GTEST_SHARD_INDEX=${i}")
    endforeach()
  elseif(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
  endif()
endfunction()

# 64-bit Windows cross build with mingw-w64. Not shipped: it exists so the
# Windows code runs its tests on machines whose kernel runs no 32-bit programs.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
# Tests run under wine64.
set(TERVANE_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/wine64-run)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)

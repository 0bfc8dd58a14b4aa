# 32-bit Windows cross build with mingw-w64: the shipped product.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TOOLCHAIN_PREFIX i686-w64-mingw32)
# Tests run under 32-bit Wine.
set(TERVANE_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/wine-run)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)

# Windows cross build with mingw-w64 (posix thread model, so std::thread and
# std::mutex work), included by toolchain-mingw32.cmake and
# toolchain-mingw64.cmake after they set CMAKE_SYSTEM_PROCESSOR,
# TOOLCHAIN_PREFIX and TERVANE_WINE_RUN. The runtime is linked statically: the
# DLLs and EXEs import only Windows system DLLs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_OBJDUMP ${TOOLCHAIN_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine through this wrapper (it keeps one prefix per run and
# silences Wine's debug channels). Nothing of the build itself runs under
# Wine: build-time tools are built for the build machine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${TERVANE_WINE_RUN})

// The test programs' main under Wine. The library's threads are detached and
// never end (log writer, watcher, event delivery), as in the programs that
// ship, which end with _Exit for that reason. A test program that returned
// from main would run static destructors and DLL detach while those threads
// still run; under Wine that exit was seen to hang for minutes after every
// case had passed. Even _Exit (ExitProcess) still stops the other threads
// and runs every DLL's detach: under qemu-i386 on a loaded machine that, too,
// was seen to hang after the summary. So the result is flushed and the
// process is terminated, which runs no detach code at all.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
    return result;
}

// The test programs' main under Wine. The library's threads are detached and
// never end (log writer, watcher, event delivery), as in the programs that
// ship, which end with _Exit for that reason. A test program that returned
// from main would run static destructors and DLL detach while those threads
// still run; under Wine that exit was seen to hang for minutes after every
// case had passed. So the result is flushed and the process ends at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(result);
}

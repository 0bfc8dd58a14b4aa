// A process that ends while threads are alive (waiting, busy, or ending by
// themselves) ends with its own exit code, and a thread stopped alone is gone
// for its owner. Where 32-bit Wine runs through qemu-i386 this rests on the
// runner's preload (cmake/wine32-qemu/signals_preload.c), which parks the
// threads wineserver stops instead of letting Wine's handler tear them down.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr wchar_t kChildVariable[] = L"TERVANE_EXIT_CHILD";
constexpr DWORD kChildExitCode = 7;

HANDLE gate = nullptr;

DWORD WINAPI waitOnGate(void*) {
    WaitForSingleObject(gate, INFINITE);
    return 0;
}

// Says it runs its own code (its start-up, which holds the loader lock, is
// over), then waits on the gate.
HANDLE running = nullptr;
DWORD WINAPI sayRunningThenWaitOnGate(void*) {
    SetEvent(running);
    return waitOnGate(nullptr);
}

DWORD WINAPI returnAtOnce(void*) {
    return 0;
}

// Back and forth between the program and Wine all the time, as a worker
// polling with short waits does.
DWORD WINAPI poll(void*) {
    for (;;)
        WaitForSingleObject(gate, 0);
}

// Starts threads that end at once, one after another: some thread is always
// on its way out.
DWORD WINAPI churn(void*) {
    for (;;) {
        HANDLE t = CreateThread(nullptr, 0, returnAtOnce, nullptr, 0, nullptr);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
}

// The copy started by the test below does this before any test runs: threads
// waiting, threads polling, threads always just ending, and the process ends
// under them.
const bool isChild = [] {
    if (GetEnvironmentVariableW(kChildVariable, nullptr, 0) == 0)
        return false;
    gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < 6; ++i) {
        CloseHandle(CreateThread(nullptr, 0, waitOnGate, nullptr, 0, nullptr));
        CloseHandle(CreateThread(nullptr, 0, poll, nullptr, 0, nullptr));
    }
    for (int i = 0; i < 2; ++i)
        CloseHandle(CreateThread(nullptr, 0, churn, nullptr, 0, nullptr));
    Sleep(100);
    ExitProcess(kChildExitCode);
}();

// Exit code of a copy of this program run as the child; what went wrong
// otherwise.
testing::AssertionResult childEnds(DWORD expected) {
    wchar_t path[MAX_PATH];
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0)
        return testing::AssertionFailure() << "no module file name";
    std::wstring commandLine = L"\"" + std::wstring(path) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    SetEnvironmentVariableW(kChildVariable, L"1");
    const BOOL started = CreateProcessW(path, commandLine.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableW(kChildVariable, nullptr);
    if (!started)
        return testing::AssertionFailure() << "CreateProcess failed: " << GetLastError();
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    if (waited != WAIT_OBJECT_0)
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    if (waited != WAIT_OBJECT_0)
        return testing::AssertionFailure() << "the child did not end within 60 s";
    if (code != expected)
        return testing::AssertionFailure() << "the child ended with " << code;
    return testing::AssertionSuccess();
}

TEST(ProcessExit, EndsWithItsOwnCodeWhileThreadsAreAliveOrEnding) {
    for (int run = 0; run < 3; ++run)
        EXPECT_TRUE(childEnds(kChildExitCode)) << "run " << run;
}

TEST(ProcessExit, ThreadStoppedAloneIsGoneAndTheOthersGoOn) {
    gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(gate, nullptr);
    running = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(running, nullptr);
    HANDLE stopped = CreateThread(nullptr, 0, sayRunningThenWaitOnGate, nullptr, 0, nullptr);
    ASSERT_NE(stopped, nullptr);
    // Stopped during its start-up, the thread would take the loader lock with
    // it, and every thread start and the process's exit would wait on it for
    // good (as on Windows): stop it once it runs its own code.
    ASSERT_EQ(WaitForSingleObject(running, 60000), WAIT_OBJECT_0);
    ASSERT_TRUE(TerminateThread(stopped, 9));
    EXPECT_EQ(WaitForSingleObject(stopped, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(stopped, &code));
    EXPECT_EQ(code, 9u);
    CloseHandle(stopped);

    HANDLE next = CreateThread(nullptr, 0, waitOnGate, nullptr, 0, nullptr);
    ASSERT_NE(next, nullptr);
    SetEvent(gate);
    EXPECT_EQ(WaitForSingleObject(next, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(next, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(next);
    CloseHandle(gate);
    CloseHandle(running);
}

}  // namespace

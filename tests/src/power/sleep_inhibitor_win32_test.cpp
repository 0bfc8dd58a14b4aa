// The power request an update run holds, over a stand-in table of the
// system's calls, and once over Wine's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "power_request_win32.h"
#include "sleep_inhibitor.h"

namespace tervane::power {
namespace {

std::vector<std::string> g_calls;
// A made-up value that the fakes only compare, never use: a call carrying any other handle is
// journalled with "(handle?)" and so fails the comparison.
const HANDLE kRequest = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(0x5150));
// When false, fakeSet still journals its call and then reports failure, which drives the fallback
// to the execution state.
bool g_setSucceeds = true;

HANDLE WINAPI fakeCreate(PREASON_CONTEXT reason) {
    const std::wstring text = reason->Reason.SimpleReasonString;
    g_calls.push_back("create " + std::string(text.begin(), text.end()) +
                      (reason->Flags == POWER_REQUEST_CONTEXT_SIMPLE_STRING ? "" : " (flags?)"));
    return kRequest;
}
BOOL WINAPI fakeSet(HANDLE request, POWER_REQUEST_TYPE type) {
    g_calls.push_back(std::string("set") + (request == kRequest ? "" : " (handle?)") +
                      (type == PowerRequestSystemRequired ? " system-required" : " (type?)"));
    // A failing system call leaves its reason in the thread's last error, so the fake sets one
    // too.
    if (!g_setSucceeds)
        SetLastError(ERROR_ACCESS_DENIED);
    return g_setSucceeds;
}
BOOL WINAPI fakeClear(HANDLE request, POWER_REQUEST_TYPE type) {
    g_calls.push_back(std::string("clear") + (request == kRequest ? "" : " (handle?)") +
                      (type == PowerRequestSystemRequired ? " system-required" : " (type?)"));
    return TRUE;
}
BOOL WINAPI fakeClose(HANDLE request) {
    g_calls.push_back(request == kRequest ? "close" : "close (handle?)");
    return TRUE;
}
// The two expected states get readable entries; any other combination is journalled as its number,
// so a stray flag shows up in the failure message.
EXECUTION_STATE WINAPI fakeExecutionState(EXECUTION_STATE state) {
    if (state == (ES_CONTINUOUS | ES_SYSTEM_REQUIRED))
        g_calls.push_back("execution state: system required");
    else if (state == ES_CONTINUOUS)
        g_calls.push_back("execution state: back to normal");
    else
        g_calls.push_back("execution state: " + std::to_string(state));
    // The real call returns the previous state, and zero means failure, so this nonzero value
    // reports success both times.
    return ES_CONTINUOUS;
}

class SleepInhibitorWin32 : public testing::Test {
protected:
    void SetUp() override {
        // The table is shared by the whole process. It is saved before the fakes go in and put
        // back by TearDown, so the test without this fixture gets the system's own functions.
        saved_ = powerRequestApi();
        powerRequestApi() = {&fakeCreate, &fakeSet, &fakeClear, &fakeClose, &fakeExecutionState};
        g_calls.clear();
        g_setSucceeds = true;
    }
    void TearDown() override { powerRequestApi() = saved_; }

private:
    PowerRequestApi saved_;
};

TEST_F(SleepInhibitorWin32, APowerRequestIsSetWhileItLivesThenClearedAndClosed) {
    {
        // The inner scope ends the inhibitor's life: the journal is compared once while the
        // request is held and again after the destructor has released it.
        const SleepInhibitor awake;
        EXPECT_EQ(awake.holder(), "power request");
        EXPECT_EQ(g_calls, (std::vector<std::string>{"create Updating controller firmware",
                                                     "set system-required"}));
    }
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"create Updating controller firmware",
                                        "set system-required", "clear system-required", "close"}));
}

// Before Windows 7 kernel32 has no power requests; a request the system
// refuses ends the same way.
TEST_F(SleepInhibitorWin32, WithoutAPowerRequestTheThreadsExecutionStateHoldsTheSystem) {
    // A null entry stands for a function kernel32 lacks. No request call is journalled then, not
    // even a close, since there is no handle.
    powerRequestApi().create = nullptr;
    {
        const SleepInhibitor awake;
        EXPECT_EQ(awake.holder(), "execution state");
    }
    EXPECT_EQ(g_calls, (std::vector<std::string>{"execution state: system required",
                                                 "execution state: back to normal"}));

    powerRequestApi().create = &fakeCreate;
    // Here the request is created but cannot be set. Its handle must still be closed, yet not
    // cleared because nothing was set, and only then does the execution state take over.
    g_setSucceeds = false;
    g_calls.clear();
    {
        const SleepInhibitor awake;
        EXPECT_EQ(awake.holder(), "execution state");
    }
    EXPECT_EQ(g_calls, (std::vector<std::string>{
                           "create Updating controller firmware", "set system-required", "close",
                           "execution state: system required", "execution state: back to normal"}));
}

// Wine's own kernel32: its PowerCreateRequest is a stub that fails, so there
// the thread's execution state holds; Windows gives a power request.
TEST(SleepInhibitorWin32System, TheSystemHoldsTheMachineAwakeOneWayOrTheOther) {
    ASSERT_NE(powerRequestApi().create, nullptr) << "kernel32 has no PowerCreateRequest";
    const SleepInhibitor awake;
    EXPECT_TRUE(awake.holder() == "power request" || awake.holder() == "execution state")
        << awake.holder();
    // Either holder passes, so the output records which one this system gave.
    std::printf("held by: %s\n", awake.holder().c_str());
}

}  // namespace
}  // namespace tervane::power

// The real win32 backend against Wine's own hid.dll and SetupDi, with no
// devices: loading, enumeration, a bogus path, the bounded synchronous read.
// Its own executable, so that nothing selects the virtual bus first.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hid/backend.h"
#include "kvtapp/hid.h"

namespace {

using kvtapp::hid::backend;

TEST(Win32Backend, IsTheBackendWithoutKvtappSimulate) {
    ASSERT_EQ(std::getenv("KVTAPP_SIMULATE"), nullptr);
    EXPECT_FALSE(kvtapp::hid::usingVirtualBus());
}

TEST(Win32Backend, HidInitResolvesTheFifteenFunctions) {
    const char* names[] = {
        "HidD_GetAttributes",
        "HidD_GetSerialNumberString",
        "HidD_GetManufacturerString",
        "HidD_GetProductString",
        "HidD_SetFeature",
        "HidD_GetFeature",
        "HidD_GetIndexedString",
        "HidD_GetPreparsedData",
        "HidD_FreePreparsedData",
        "HidP_GetCaps",
        "HidD_SetNumInputBuffers",
        "HidD_SetOutputReport",
        "HidD_GetInputReport",
        "HidD_GetHidGuid",
        "HidD_FlushQueue",
    };
    HMODULE lib = LoadLibraryA("hid.dll");
    ASSERT_NE(lib, nullptr);
    for (const char* name : names)
        EXPECT_NE(GetProcAddress(lib, name), nullptr) << name;
    FreeLibrary(lib);

    EXPECT_EQ(hid_init(), 0);
    EXPECT_EQ(hid_init(), 0);  // already initialised
    EXPECT_EQ(hid_exit(), 0);
    EXPECT_EQ(hid_init(), 0);          // loads again
    EXPECT_EQ(hid_init_hotplug(), 0);  // no active window: ignored
}

TEST(Win32Backend, EnumerateListsOnlyWhatWineHas) {
    ASSERT_EQ(hid_init(), 0);
    hid_device_info* devs = hid_enumerate(0, 0);
    for (hid_device_info* d = devs; d; d = d->next) {
        ASSERT_NE(d->path, nullptr);
        EXPECT_GT(std::strlen(d->path), 0u);
    }
    hid_free_enumeration(devs);
    // Ids no device has.
    EXPECT_EQ(hid_enumerate(0xDEAD, 0xBEEF), nullptr);
    EXPECT_EQ(hid_open(0xDEAD, 0xBEEF, 0, 0), nullptr);
    EXPECT_EQ(hid_openById(0xDEAD, 0xBEEF, 5, 1), nullptr);
}

TEST(Win32Backend, BogusPathDoesNotOpen) {
    EXPECT_EQ(hid_open_path("\\\\?\\hid#vid_dead&pid_beef#0&0&0000#"
                            "{4d1e55b2-f16f-11cf-88cb-001111000030}"),
              nullptr);
    EXPECT_EQ(hid_open_path("\\\\?\\hid#vid_0f0d&pid_018e#bogus"), nullptr);
    EXPECT_EQ(hid_open_path(""), nullptr);
}

TEST(Win32Backend, ErrorTextIsTheSystemsCutAtTheCarriageReturn) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    wchar_t* text = backend().formatLastError();
    ASSERT_NE(text, nullptr);
    const std::wstring s = text;
    backend().freeErrorText(text);
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.find(L'\r'), std::wstring::npos);
    EXPECT_EQ(s.find(L'\n'), std::wstring::npos);
}

// The bounded synchronous read on a handle that never delivers (an anonymous
// pipe nobody writes to): it must come back with the time-out code.
TEST(Win32Backend, BoundedSynchronousReadTimesOut) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    char buf[65];
    unsigned long n = 7;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(backend().readFile(readEnd, buf, sizeof buf, &n, 50));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(backend().lastError(), static_cast<std::uint32_t>(ERROR_TIMEOUT));
    EXPECT_GE(took, std::chrono::milliseconds(45));
    EXPECT_LT(took, std::chrono::seconds(5));
    // With data it reads at once.
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writeEnd, "abc", 3, &written, nullptr));
    EXPECT_TRUE(backend().readFile(readEnd, buf, sizeof buf, &n, 1000));
    EXPECT_EQ(n, 3u);
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

}  // namespace

// The flat C interface against the real built files: the wrapper loaded by
// full path (KVTApp resolved beside it by the system loader), its eight names
// looked up, a manager created over a simulated device, an image check and an
// update run through the flat functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "files.h"
#include "kvtapp/log.h"
#include "kvtapp/manager.h"
#include "loader.h"
#include "tervane/firmware/dev_images.h"
#include "wait.h"

namespace fs = std::filesystem;

namespace {

using SetLogSettingFn = void(KVTAPP_CALL*)(LogCallback, const char*, int);
using SaveLogFn = void(KVTAPP_CALL*)(const char*);
using NewHidManagerFn = void*(KVTAPP_CALL*)(void*, HidEventCallback, const HidManagerConfig*);
using SetHidDeviceFn = void(KVTAPP_CALL*)(void*, hid_device*);
using GetHidDeviceFn = hid_device*(KVTAPP_CALL*)(void*);
using GetHidDeviceInfoFn = HidManagerConfig*(KVTAPP_CALL*)(void*);
using CheckFn = bool(KVTAPP_CALL*)(void*, const unsigned char* const*, const std::uint32_t*);
using StartFn = int(KVTAPP_CALL*)(void*, const unsigned char* const*, const std::uint32_t*);

std::mutex g_eventsMutex;
std::vector<int> g_events;

std::vector<double> g_progress;

void KVTAPP_CALL onEvent(KVTHidManager*, int event, void* data, int length) {
    std::lock_guard lock(g_eventsMutex);
    g_events.push_back(event);
    if (event == HID_EVENT_UPDATE_PROGRESS && data != nullptr && length == sizeof(double)) {
        double percent;
        std::memcpy(&percent, data, sizeof percent);
        g_progress.push_back(percent);
    }
}

double lastProgress() {
    std::lock_guard lock(g_eventsMutex);
    return g_progress.empty() ? -1.0 : g_progress.back();
}

bool sawEvent(int code) {
    std::lock_guard lock(g_eventsMutex);
    for (int e : g_events) {
        if (e == code)
            return true;
    }
    return false;
}

template <class Fn>
Fn lookUp(void* library, const char* name) {
    return reinterpret_cast<Fn>(wraptest::findSymbol(library, name));
}

TEST(KvtAppWrap, LoadsBesideKvtAppAndUpdatesASimulatedDevice) {
    // Read when the library starts its virtual bus.
    wraptest::setEnvironment("KVTAPP_SIMULATE", "5A5A:0001:0376 5A5A:0001:0064@0101;plug=50");
    std::string error;
    void* library =
        wraptest::openLibrary(wraptest::programDir() + "/" + wraptest::wrapperFileName(), &error);
    ASSERT_NE(library, nullptr) << error;

    const auto setLog = lookUp<SetLogSettingFn>(library, "KVT_SetLogSetting");
    const auto saveLog = lookUp<SaveLogFn>(library, "KVT_SaveLogToLocalFile");
    const auto newManager = lookUp<NewHidManagerFn>(library, "KVT_NewHidManager");
    const auto setDevice = lookUp<SetHidDeviceFn>(library, "KVT_HidManager_setHidDevice");
    const auto getDevice = lookUp<GetHidDeviceFn>(library, "KVT_HidManager_getHidDevice");
    const auto getInfo = lookUp<GetHidDeviceInfoFn>(library, "KVT_HidManager_getHidDeviceInfo");
    const auto check = lookUp<CheckFn>(library, "KVT_HidManager_checkICsBinData");
    const auto start = lookUp<StartFn>(library, "KVT_HidManager_startUpdateDevice");
    for (void* fn : {(void*)setLog, (void*)saveLog, (void*)newManager, (void*)setDevice,
                     (void*)getDevice, (void*)getInfo, (void*)check, (void*)start})
        ASSERT_NE(fn, nullptr);

    setLog(nullptr, "", 0);
    saveLog("stays queued: no log file is set");

    // Null manager: nothing happens, nothing is read.
    setDevice(nullptr, nullptr);
    EXPECT_EQ(getDevice(nullptr), nullptr);
    EXPECT_EQ(getInfo(nullptr), nullptr);
    EXPECT_FALSE(check(nullptr, nullptr, nullptr));
    EXPECT_EQ(start(nullptr, nullptr, nullptr), 0);

    HidManagerConfig config{};
    config.icTable[0] = {0x5A5A, 0x0001, 0x0376};
    config.icTable[1] = {0x5A5A, 0x0001, 0x0064};
    void* manager = newManager(nullptr, &onEvent, &config);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(getInfo(manager)->vendorId, 0xFFFE);
    ASSERT_TRUE(tervane::test::waitFor([] { return sawEvent(HID_EVENT_CONNECTED); }));

    const std::vector<std::uint8_t> first = tervane::firmware::makeDevImage(0x0376);
    const std::vector<std::uint8_t> second = tervane::firmware::makeDevImage(0x0064);
    const unsigned char* images[] = {first.data(), second.data()};
    const std::uint32_t sizes[] = {std::uint32_t(first.size()), std::uint32_t(second.size())};
    // Null arrays, or a null image in one, are refused as a bad image set,
    // before anything is read through them.
    const unsigned char* withNull[] = {first.data(), nullptr};
    const struct {
        const char* name;
        const unsigned char* const* images;
        const std::uint32_t* sizes;
    } nulls[] = {{"both null", nullptr, nullptr},
                 {"null images", nullptr, sizes},
                 {"null sizes", images, nullptr},
                 {"a null image", withNull, sizes}};
    for (const auto& c : nulls) {
        EXPECT_FALSE(check(manager, c.images, c.sizes)) << c.name;
        EXPECT_EQ(start(manager, c.images, c.sizes), UPDATE_RESULT_BAD_IMAGE) << c.name;
    }

    EXPECT_TRUE(check(manager, images, sizes));
    EXPECT_EQ(start(manager, images, sizes), UPDATE_RESULT_SUCCESS);
    EXPECT_TRUE(tervane::test::waitFor([] { return sawEvent(HID_EVENT_UPDATE_PROGRESS); }));
    // A caller of the library alone sees the run reach its end.
    EXPECT_TRUE(tervane::test::waitFor([] { return lastProgress() == 100.0; }))
        << "last progress " << lastProgress();
    EXPECT_TRUE(tervane::test::waitFor([] { return sawEvent(HID_EVENT_DISCONNECTED); }));

    // The same non-zero header gives the same manager through the wrapper.
    HidManagerConfig controller{};
    controller.vendorId = 0x5A5B;
    controller.productId = 2;
    void* a = newManager(nullptr, &onEvent, &controller);
    EXPECT_EQ(newManager(nullptr, &onEvent, &controller), a);
    // The wrapper is loaded once and never unloaded, as in the updater.
}

// Once its log writer runs, the library stays mapped after its last handle is
// closed, and the writer goes on. (Natively each case runs in a process of its
// own; under Wine the wrapper of the case above already holds the library,
// and kvtapp_dll_tests shows the same on its own.)
TEST(KvtApp, StaysLoadedOnceItRunsAThread) {
    const std::string path = wraptest::programDir() + "/" + wraptest::kvtappFileName();
    std::string error;
    void* library = wraptest::openLibrary(path, &error);
    ASSERT_NE(library, nullptr) << error;
    const auto setLog = lookUp<SetLogSettingFn>(library, "SetLogSetting");
    const auto saveLog = lookUp<SaveLogFn>(library, "SaveLogToLocalFile");
    ASSERT_TRUE(setLog && saveLog);
    const fs::path dir = tervane::test::makeTempDir("kvtapp-pin");
    const fs::path file = dir / "KVTApp.log.txt";
    setLog(nullptr, file.string().c_str(), 20000000);
    saveLog("before the close");
    const auto written = [&](const char* text) {
        return tervane::test::waitFor(
            [&] { return tervane::test::readFile(file).find(text) != std::string::npos; });
    };
    ASSERT_TRUE(written("before the close"));

    ASSERT_TRUE(wraptest::closeLibrary(library));
    ASSERT_TRUE(wraptest::stillLoaded(path));
    saveLog("after the close");
    EXPECT_TRUE(written("after the close"));
}

}  // namespace

// A stand-in for KVTApp: the three exports the wrapper imports, recording the
// log setting so tests can see exactly what the binding passed.
#include <cstring>

#include "fake_export.h"

namespace {
FakeLogSetting g_setting{};
// One stand-in manager per call, eight at most (the catalog's variants).
int g_managers[8] = {};
int g_created = 0;

using FakeEventCallback = void(FAKE_CALL*)(void* manager, int code, const void* data, int length);
}  // namespace

FAKE_EXPORT void FAKE_CALL SetLogSetting(FakeLogCallback callback, const char* path, int limit) {
    ++g_setting.calls;
    g_setting.limit = limit;
    std::strncpy(g_setting.path, path, sizeof g_setting.path - 1);
    if (callback != nullptr)
        callback(nullptr, 1, "log set", false);  // must be harmless
}

FAKE_EXPORT void FAKE_CALL SaveLogToLocalFile(const char*) {}

// Like the real library, a manager starts looking for its device at once: the
// first one created finds it and reports it connected (code 0) before this
// call has even returned, while the caller is still creating the others.
FAKE_EXPORT void* FAKE_CALL NewHidManager(void*, void* callback, const void*) {
    void* manager = &g_managers[g_created < 7 ? g_created++ : 7];
    if (callback != nullptr && manager == &g_managers[0])
        reinterpret_cast<FakeEventCallback>(callback)(manager, 0, nullptr, 0);
    return manager;
}

FAKE_EXPORT const FakeLogSetting* FAKE_CALL FakeKvtApp_logSetting() {
    return &g_setting;
}

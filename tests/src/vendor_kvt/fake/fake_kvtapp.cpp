// A stand-in for KVTApp: the three exports the wrapper imports, recording the
// log setting so tests can see exactly what the binding passed.
#include <cstring>

#include "fake_export.h"

namespace {
FakeLogSetting g_setting{};
int g_manager = 0;
}  // namespace

FAKE_EXPORT void FAKE_CALL SetLogSetting(FakeLogCallback callback, const char* path, int limit) {
    ++g_setting.calls;
    g_setting.limit = limit;
    std::strncpy(g_setting.path, path, sizeof g_setting.path - 1);
    if (callback != nullptr)
        callback(nullptr, 1, "log set", false);  // must be harmless
}

FAKE_EXPORT void FAKE_CALL SaveLogToLocalFile(const char*) {}

FAKE_EXPORT void* FAKE_CALL NewHidManager(void*, void*, const void*) {
    return &g_manager;
}

FAKE_EXPORT const FakeLogSetting* FAKE_CALL FakeKvtApp_logSetting() {
    return &g_setting;
}

// A stand-in for KVTAppWrap: the eight flat entry points, the first three
// forwarding to the library it imports at load time. Built once complete and
// once without KVT_HidManager_checkICsBinData (FAKE_WITHOUT_CHECK).
#include <cstdint>

#include "fake_export.h"

FAKE_IMPORT void FAKE_CALL SetLogSetting(FakeLogCallback callback, const char* path, int limit);
FAKE_IMPORT void FAKE_CALL SaveLogToLocalFile(const char* text);
FAKE_IMPORT void* FAKE_CALL NewHidManager(void* window, void* callback, const void* config);

FAKE_EXPORT void FAKE_CALL KVT_SetLogSetting(FakeLogCallback callback, const char* path,
                                             int limit) {
    SetLogSetting(callback, path, limit);
}
FAKE_EXPORT void FAKE_CALL KVT_SaveLogToLocalFile(const char* text) {
    SaveLogToLocalFile(text);
}
FAKE_EXPORT void* FAKE_CALL KVT_NewHidManager(void* window, void* callback, const void* config) {
    return NewHidManager(window, callback, config);
}
FAKE_EXPORT void FAKE_CALL KVT_HidManager_setHidDevice(void*, void*) {}
FAKE_EXPORT void* FAKE_CALL KVT_HidManager_getHidDevice(void*) {
    return nullptr;
}
FAKE_EXPORT void* FAKE_CALL KVT_HidManager_getHidDeviceInfo(void*) {
    return nullptr;
}
#if !defined(FAKE_WITHOUT_CHECK)
FAKE_EXPORT bool FAKE_CALL KVT_HidManager_checkICsBinData(void*, const void*, const void*) {
    return true;
}
#endif
FAKE_EXPORT int FAKE_CALL KVT_HidManager_startUpdateDevice(void*, const void*, const void*) {
    return 4;
}

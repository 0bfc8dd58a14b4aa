/*
 * Offers the manager's operations as flat functions for C callers, each forwarding to the library.
 * The manager functions take the manager as their first argument and test it for null before use.
 * Null, false or 0 comes back both for a null manager and for a caught exception, so a caller
 * cannot tell the two apart.
 */
#include "kvtappwrap.h"

// The manager operations can in principle throw (out of memory in a copy);
// nothing may unwind into a C caller, so each call ends in a catch-all that
// gives the null-manager answer.

KVTAPPWRAP_EXPORT void KVTAPP_CALL KVT_SetLogSetting(LogCallback callback, const char* path,
                                                     int limit) {
    SetLogSetting(callback, path, limit);
}

KVTAPPWRAP_EXPORT void KVTAPP_CALL KVT_SaveLogToLocalFile(const char* text) {
    SaveLogToLocalFile(text);
}

KVTAPPWRAP_EXPORT KVTHidManager* KVTAPP_CALL KVT_NewHidManager(void* notifyWindow,
                                                               HidEventCallback callback,
                                                               const HidManagerConfig* config) {
    return NewHidManager(notifyWindow, callback, config);
}

KVTAPPWRAP_EXPORT void KVTAPP_CALL KVT_HidManager_setHidDevice(KVTHidManager* manager,
                                                               hid_device* device) {
    if (manager == nullptr)
        return;
    try {
        // With no return value, an exception here leaves the caller without any sign that the call
        // did not complete.
        manager->setHidDevice(device);
    } catch (...) {
    }
}

KVTAPPWRAP_EXPORT hid_device* KVTAPP_CALL KVT_HidManager_getHidDevice(KVTHidManager* manager) {
    if (manager == nullptr)
        return nullptr;
    try {
        return manager->getHidDevice();
    } catch (...) {
        return nullptr;
    }
}

KVTAPPWRAP_EXPORT HidManagerConfig* KVTAPP_CALL
KVT_HidManager_getHidDeviceInfo(KVTHidManager* manager) {
    if (manager == nullptr)
        return nullptr;
    try {
        return manager->getHidDeviceInfo();
    } catch (...) {
        return nullptr;
    }
}

KVTAPPWRAP_EXPORT bool KVTAPP_CALL KVT_HidManager_checkICsBinData(
    KVTHidManager* manager, const unsigned char* const* images, const uint32_t* sizes) {
    if (manager == nullptr)
        return false;
    try {
        return manager->checkICsBinData(images, sizes);
    } catch (...) {
        return false;
    }
}

// Blocks the calling thread for the whole run, device searches and closing pause included. Neither
// array carries a length: the run reads one image pointer and one size for each configured chip,
// so both must have that many entries.
KVTAPPWRAP_EXPORT int KVTAPP_CALL KVT_HidManager_startUpdateDevice(
    KVTHidManager* manager, const unsigned char* const* images, const uint32_t* sizes) {
    if (manager == nullptr)
        return 0;
    try {
        // The result enum reaches C as a plain int.
        return manager->startUpdateDevice(images, sizes);
    } catch (...) {
        return 0;
    }
}

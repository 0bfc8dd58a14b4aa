// KVTAppWrap: eight flat C functions over the update library, for callers
// that look functions up by name. Three forward to KVTApp's exports; five take
// the manager as an opaque pointer, refuse a null one and call its virtual
// operation.
#pragma once

#include <stdint.h>

#include "kvtapp/log.h"
#include "kvtapp/manager.h"

#if defined(_WIN32)
#if defined(KVTAPPWRAP_BUILDING)
#define KVTAPPWRAP_API __declspec(dllexport)
#else
#define KVTAPPWRAP_API __declspec(dllimport)
#endif
#else
#define KVTAPPWRAP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define KVTAPPWRAP_EXPORT extern "C" KVTAPPWRAP_API
#else
#define KVTAPPWRAP_EXPORT KVTAPPWRAP_API
#endif

// As SetLogSetting, SaveLogToLocalFile and NewHidManager of KVTApp.
KVTAPPWRAP_EXPORT void KVTAPP_CALL KVT_SetLogSetting(LogCallback callback, const char* path,
                                                     int limit);
KVTAPPWRAP_EXPORT void KVTAPP_CALL KVT_SaveLogToLocalFile(const char* text);
KVTAPPWRAP_EXPORT KVTHidManager* KVTAPP_CALL KVT_NewHidManager(
    void* notifyWindow, HidEventCallback callback, const struct HidManagerConfig* config);

// Null manager: does nothing. The handshake's result is dropped.
KVTAPPWRAP_EXPORT void KVTAPP_CALL KVT_HidManager_setHidDevice(KVTHidManager* manager,
                                                               hid_device* device);
// Null manager: null.
KVTAPPWRAP_EXPORT hid_device* KVTAPP_CALL KVT_HidManager_getHidDevice(KVTHidManager* manager);
// Null manager: null.
KVTAPPWRAP_EXPORT struct HidManagerConfig* KVTAPP_CALL
KVT_HidManager_getHidDeviceInfo(KVTHidManager* manager);
// Null manager: false, images and sizes untouched.
KVTAPPWRAP_EXPORT bool KVTAPP_CALL KVT_HidManager_checkICsBinData(
    KVTHidManager* manager, const unsigned char* const* images, const uint32_t* sizes);
// UpdateResult_E as an int; null manager: 0 (the same value as a failed run).
KVTAPPWRAP_EXPORT int KVTAPP_CALL KVT_HidManager_startUpdateDevice(
    KVTHidManager* manager, const unsigned char* const* images, const uint32_t* sizes);

// Calling convention and export markers of the update library's C interface.
// Every export is a plain C function with an unmangled name; on Windows it
// uses the C calling convention (the caller removes the arguments).
//
// Staying loaded: once the library starts a thread of its own (the first
// NewHidManager, the first SetLogSetting with a usable file, the first
// time-limited hid_ read or write on Windows) or installs its window hook, it pins itself for
// the rest of the process: on Windows with GetModuleHandleExW and
// GET_MODULE_HANDLE_EX_FLAG_PIN, so FreeLibrary no longer unmaps it; on
// Linux the library is linked with -z nodelete, so dlclose never unmaps it.
// Its threads and hook never run in unmapped code.
#pragma once

#if defined(_WIN32)
#define KVTAPP_CALL __cdecl
#if defined(KVTAPP_BUILDING)
#define KVTAPP_API __declspec(dllexport)
#elif defined(KVTAPP_STATIC)
#define KVTAPP_API
#else
#define KVTAPP_API __declspec(dllimport)
#endif
#else
#define KVTAPP_CALL
#define KVTAPP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define KVTAPP_EXTERN_C extern "C"
#else
#define KVTAPP_EXTERN_C
#endif

#define KVTAPP_EXPORT KVTAPP_EXTERN_C KVTAPP_API

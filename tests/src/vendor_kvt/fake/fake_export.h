// Export markers of the test-built stand-ins for KVTApp and KVTAppWrap.
#pragma once

#if defined(_WIN32)
#define FAKE_CALL __cdecl
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#define FAKE_IMPORT extern "C" __declspec(dllimport)
#else
#define FAKE_CALL
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#define FAKE_IMPORT extern "C"
#endif

// What the stand-in library saw of KVT_SetLogSetting.
struct FakeLogSetting {
    int calls;
    int limit;
    char path[2048];  // the bytes received, NUL-terminated (truncated if longer)
};

using FakeLogCallback = void(FAKE_CALL*)(void*, int, const char*, bool);

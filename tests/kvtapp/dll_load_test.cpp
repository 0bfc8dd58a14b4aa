// Loads the built KVTApp.dll the way a host does (LoadLibraryW and
// GetProcAddress by name) and checks that its log writer really writes.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files.h"
#include "wait.h"

namespace fs = std::filesystem;

namespace {

using SetLogSettingFn = void(__cdecl*)(void*, const char*, int);
using SaveLogToLocalFileFn = void(__cdecl*)(const char*);

TEST(KvtAppDll, LoadsAndWritesItsLog) {
    HMODULE dll = LoadLibraryW(L"KVTApp.dll");
    ASSERT_NE(dll, nullptr) << "LoadLibraryW failed: " << GetLastError();
    // Through void*, as the program's loader does: FARPROC's own type says
    // nothing of the export's signature.
    auto setLog = reinterpret_cast<SetLogSettingFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "SetLogSetting")));
    auto save = reinterpret_cast<SaveLogToLocalFileFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "SaveLogToLocalFile")));
    ASSERT_NE(setLog, nullptr);
    ASSERT_NE(save, nullptr);

    const fs::path dir = tervane::test::makeTempDir("kvtapp-dll");
    const fs::path file = dir / "KVTApp.log.txt";
    setLog(nullptr, file.string().c_str(), 20000000);
    save("written through the DLL");
    ASSERT_TRUE(tervane::test::waitFor([&] {
        return tervane::test::readFile(file).find("written through the DLL\r\n") !=
               std::string::npos;
    }));

    // Its writer runs, so the library has pinned itself: releasing the only
    // handle leaves it mapped, and the writer goes on.
    ASSERT_TRUE(FreeLibrary(dll));
    ASSERT_NE(GetModuleHandleW(L"KVTApp.dll"), nullptr);
    save("after FreeLibrary");
    EXPECT_TRUE(tervane::test::waitFor([&] {
        return tervane::test::readFile(file).find("after FreeLibrary\r\n") != std::string::npos;
    }));
}

}  // namespace

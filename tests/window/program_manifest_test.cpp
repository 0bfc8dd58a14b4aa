// The built program's manifest, read back by the system's own manifest
// reader from tervane-updater.exe (built beside this test).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

std::wstring programPath() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (std::filesystem::path(self).parent_path() / L"tervane-updater.exe").wstring();
}

// One setting of the program's activation context, or "" when it has none.
std::wstring setting(HANDLE context, const wchar_t* schema, const wchar_t* name) {
    wchar_t value[128] = {};
    SIZE_T written = 0;
    if (!QueryActCtxSettingsW(0, context, schema, name, value, 128, &written))
        return {};
    return value;
}

TEST(ProgramManifest, DeclaresPerMonitorV2Awareness) {
    const std::wstring program = programPath();
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = program.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);
    const HANDLE context = CreateActCtxW(&request);
    ASSERT_NE(context, INVALID_HANDLE_VALUE) << "no manifest resource 1, error " << GetLastError();

    // Windows 10 1607 and later read the first; 8.1 and the first releases
    // of 10 the second.
    EXPECT_EQ(
        setting(context, L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"),
        L"PerMonitorV2, PerMonitor");
    EXPECT_EQ(
        setting(context, L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"),
        L"true/pm");
    ReleaseActCtx(context);
}

}  // namespace

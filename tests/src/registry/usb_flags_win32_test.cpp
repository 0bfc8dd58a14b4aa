// The reset against the real registry (Wine's, whose prefix runs elevated).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "log_lines.h"
#include "usb_flags.h"

namespace tervane::registry {
namespace {

// Relative to HKEY_LOCAL_MACHINE, the root passed to the registry calls here. Callers append a
// device subkey with its own leading backslash.
const std::wstring kParent = L"SYSTEM\\CurrentControlSet\\Control\\usbflags";

// Any failure to open counts as absent, not only a missing key. The handle is closed only after a
// successful open, because a failed one leaves key unset.
bool keyExists(const std::wstring& path) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// RegCreateKeyExW also creates missing parents, so one call with "\\sub\\deeper" makes both
// levels. ASSERT_EQ needs a void function, and its failure leaves this helper, not the calling
// test.
void createKeyWithValue(const std::wstring& path) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const DWORD value = 1;
    RegSetValueExW(key, L"osvc", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// Asks the system for the message so that the expected log line follows the machine's language.
// The trailing line break and spaces are trimmed, because " (2)" has to follow the text directly.
std::string systemText(DWORD code) {
    char buffer[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   buffer, sizeof buffer, nullptr);
    std::string text = buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool processIsElevated() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return ok && elevation.TokenIsElevated;
}

TEST(UsbFlagsResetWin32, RemovesPresentKeysWithSubtreesAndLogsMissingOnes) {
    // Not elevated, the reset would relaunch this test through "runas".
    ASSERT_TRUE(processIsElevated());

    // Key 2 with nested subkeys and values; keys 1 and 3 absent.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kParent + L"\\143047483122").c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kParent + L"\\365116000100").c_str());
    createKeyWithValue(kParent + L"\\035110000105");
    // Here "sub" holds no value and "deeper" holds one. Windows refuses a plain delete of a key
    // that has subkeys, so the reset must take the whole tree.
    createKeyWithValue(kParent + L"\\035110000105\\sub\\deeper");
    // A neighbour that is not ours must survive.
    createKeyWithValue(kParent + L"\\045e028e0114");

    test::LogLines log;
    resetUsbFlags();

    EXPECT_FALSE(keyExists(kParent + L"\\035110000105"));
    EXPECT_TRUE(keyExists(kParent + L"\\045e028e0114"));
    const std::string missing =
        "Failed to delete registry key: " + systemText(ERROR_FILE_NOT_FOUND) + " (2)";
    // The two absent keys give one identical line each. Comparing the whole list also proves that
    // removing the present key logged no failure.
    EXPECT_EQ(log.messagesStartingWith("Failed"), (std::vector<std::string>{missing, missing}));
    for (const auto& line : log.all())
        EXPECT_NE(line.find("error ui::utils::registry::windows_impl: "), std::string::npos)
            << line;

    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kParent + L"\\045e028e0114").c_str());
}

}  // namespace
}  // namespace tervane::registry

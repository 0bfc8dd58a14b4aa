// Clears the flags Windows caches for our devices under
// HKLM\SYSTEM\CurrentControlSet\Control\usbflags, so the system treats them
// afresh when they next attach. Deleting there needs administrator rights: an
// unelevated process relaunches itself through the elevation prompt instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tervane::registry {

// The parent key, under HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kUsbFlagsParentKey[] = L"SYSTEM\\CurrentControlSet\\Control\\usbflags";

// The three device identities (vendor id, product id, revision), in the order
// they are cleared.
inline constexpr std::wstring_view kUsbFlagsKeys[] = {L"143047483122", L"035110000105",
                                                      L"365116000100"};

enum class Elevation { elevated, notElevated, tokenOpenFailed, tokenQueryFailed };

// Whether this process's token is elevated (Windows only).
Elevation processElevation();

// The operating system as the reset sees it; tests stand in for it.
class UsbFlagsSystem {
public:
    virtual ~UsbFlagsSystem() = default;

    // Whether the process token is elevated.
    virtual Elevation elevation() = 0;
    // Opens the usbflags key with write access; 0 or a system error code.
    virtual long openUsbFlagsKey() = 0;
    // Deletes a subkey of the opened key with its whole subtree; 0 or an error.
    virtual long deleteTree(std::wstring_view name) = 0;
    virtual void closeUsbFlagsKey() = 0;
    // The system's text for an error code, without trailing line breaks.
    virtual std::string errorText(long code) = 0;
    // Full path of the running executable; empty when it cannot be read.
    virtual std::wstring executablePath() = 0;
    // Starts the executable with the "runas" verb and no arguments; returns
    // the shell's result (greater than 32 means started).
    virtual std::intptr_t shellExecuteRunas(const std::wstring& path) = 0;
    // Ends the process. The real one does not return.
    virtual void exitProcess(int code) = 0;
};

// Tries each key in order. Returns after all three, or ends the process with
// code 0 once an elevated copy has been started. Failures are logged under
// "ui::utils::registry::windows_impl" and never reported to the caller.
void resetUsbFlags(UsbFlagsSystem& system);

// The platform's reset: the steps above on Windows; elsewhere there are no
// such flags and it only says so at debug level.
void resetUsbFlags();

}  // namespace tervane::registry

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
    // Starts the executable with the "runas" verb and no arguments, the
    // prompt owned by the calling thread's window; returns the shell's result
    // (greater than 32 means started).
    virtual std::intptr_t shellExecuteRunas(const std::wstring& path) = 0;
    // Ends the process. The real one does not return.
    virtual void exitProcess(int code) = 0;
};

// Whether this run of the program has shown the elevation prompt.
struct ElevationPrompt {
    bool asked = false;
};

// shellExecuteRunas's answer when the user said No to the prompt
// (SE_ERR_ACCESSDENIED).
inline constexpr std::intptr_t kPromptRefused = 5;

// Elevated, deletes each key in order. Unelevated, starts an elevated copy
// through one prompt, at most once per `prompt` (a refusal is logged once and
// the caller carries on), and ends the process with code 0 once the copy has
// started. Failures are logged under "ui::utils::registry::windows_impl" and
// never reported to the caller.
void resetUsbFlags(UsbFlagsSystem& system, ElevationPrompt& prompt);

// The platform's reset: the steps above on Windows, with one prompt per
// program start; elsewhere there are no such flags and it only says so at
// debug level.
void resetUsbFlags();

}  // namespace tervane::registry

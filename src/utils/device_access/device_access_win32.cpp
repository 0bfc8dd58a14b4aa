// The HID devices Windows lists (SetupAPI), and what they say of themselves
// (hid.dll).
#include <windows.h>

// Order matters: setupapi.h and hidsdi.h need windows.h first; MinGW's
// hidsdi.h declares C functions without saying so.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <memory>

#include "device_access.h"

namespace tervane::device_access {

std::vector<std::wstring> serialsOf(const std::vector<VidPid>& ids) {
    std::vector<std::wstring> serials;
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    const HDEVINFO set =
        SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return serials;
    SP_DEVICE_INTERFACE_DATA entry{};
    entry.cbSize = sizeof entry;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, i, &entry); ++i) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &entry, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        std::unique_ptr<std::byte[]> buffer(new std::byte[size]);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &entry, detail, size, nullptr, nullptr))
            continue;
        // No access asked: attributes and strings only, even of a device
        // another program holds.
        const HANDLE device = CreateFileW(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE)
            continue;
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (HidD_GetAttributes(device, &attributes)) {
            for (const VidPid& id : ids) {
                if (id.vendorId == attributes.VendorID && id.productId == attributes.ProductID) {
                    wchar_t serial[128] = {};
                    if (!HidD_GetSerialNumberString(device, serial, sizeof serial - sizeof *serial))
                        serial[0] = L'\0';
                    serials.emplace_back(serial);
                    break;
                }
            }
        }
        CloseHandle(device);
    }
    SetupDiDestroyDeviceInfoList(set);
    return serials;
}

}  // namespace tervane::device_access

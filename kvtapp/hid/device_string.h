// A device string handed out the way HidD_Get*String does: into a buffer
// sized in bytes, as much as fits, terminated when there is room.
#pragma once

#include <algorithm>
#include <cwchar>
#include <string>

#include "hid/backend.h"
#include "hid/os_error.h"

namespace kvtapp::hid {

// False (with the last error set) when the device has no such string or
// the buffer holds no character.
inline bool copyDeviceString(const std::wstring* text, wchar_t* buf, unsigned long bytes) {
    if (!text || text->empty()) {
        setSystemLastError(win_error::kInvalidParameter);
        return false;
    }
    const std::size_t room = bytes / sizeof(wchar_t);
    if (room == 0 || !buf) {
        setSystemLastError(win_error::kInvalidUserBuffer);
        return false;
    }
    const std::size_t n = std::min(room, text->size());
    std::wmemcpy(buf, text->data(), n);
    if (n < room)
        buf[n] = 0;
    return true;
}

}  // namespace kvtapp::hid

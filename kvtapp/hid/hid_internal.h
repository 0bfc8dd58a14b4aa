// The open-device record behind hid_device, and what the rest of the library
// (the update engine, the hot-plug watcher, tests) may read of it.
#pragma once

#include <cstdint>
#include <memory>

#include "hid/backend.h"
#include "kvtapp/hid.h"

// Fields in the order of the record's published layout. The OS handle is null until
// opened (and after the device was lost); the overlapped-I/O record is the
// backend's AsyncRead with its auto-reset completion signal.
struct hid_device_ {
    kvtapp::hid::OsHandle device_handle = nullptr;
    std::int32_t blocking = 1;
    std::uint16_t output_report_length = 0;
    std::uint32_t input_report_length = 0;
    wchar_t* last_error_str = nullptr;  // backend's allocator (freeErrorText)
    std::uint32_t last_error_num = 0;
    std::int32_t read_pending = 0;
    std::uint8_t* read_buf = nullptr;
    std::unique_ptr<kvtapp::hid::AsyncRead> ol;
    std::int16_t class_high = -1;
    std::int16_t class_low = -1;
    char device_path[128] = {};
    std::int32_t overlapped_mode = 0;
};

namespace kvtapp::hid {

// The OS handle of an open device (null for a null record or a lost device).
inline OsHandle osHandleOf(const hid_device* device) {
    return device ? device->device_handle : nullptr;
}

// True when the device was opened for overlapped I/O (target ids).
inline bool isOverlapped(const hid_device* device) {
    return device && device->overlapped_mode != 0;
}

// For tests: makes the record look like a lost device (its OS handle null).
// The handle itself is closed, so nothing leaks.
void loseOsHandleForTests(hid_device* device);

}  // namespace kvtapp::hid

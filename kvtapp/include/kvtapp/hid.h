// HID device access of the update library: hidapi-shaped functions (the
// hidapi 0.8 interface, with usage page and usage in the enumeration record)
// plus the library's own extensions. Plain C exports; results are 0, -1 or
// null in hidapi's manner, or 1 / 0 where a Windows boolean is wrapped.
#pragma once

#include <stddef.h>
#include <wchar.h>

#include "kvtapp/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// One open device. Opaque to callers.
struct hid_device_;
typedef struct hid_device_ hid_device;

// One entry of the list returned by hid_enumerate (hidapi 0.8's record).
// Every string and entry belongs to the list; free it with
// hid_free_enumeration.
struct hid_device_info {
    char* path;  // device interface path
    unsigned short vendor_id;
    unsigned short product_id;
    wchar_t* serial_number;         // or null
    unsigned short release_number;  // the device's version number
    wchar_t* manufacturer_string;   // or null
    wchar_t* product_string;        // or null
    unsigned short usage_page;      // 0 when the capabilities could not be read
    unsigned short usage;           // 0 likewise
    int interface_number;           // from "&mi_xx" in the path, -1 when unknown
    struct hid_device_info* next;
};

// 0 on success, -1 when the HID services cannot be loaded.
KVTAPP_API int KVTAPP_CALL hid_init(void);
// Always 0.
KVTAPP_API int KVTAPP_CALL hid_exit(void);

// Every HID interface (0 matches any id); null when none matches or on error.
KVTAPP_API struct hid_device_info* KVTAPP_CALL hid_enumerate(unsigned short vendor_id,
                                                             unsigned short product_id);
KVTAPP_API void KVTAPP_CALL hid_free_enumeration(struct hid_device_info* devs);

// Opens the first device with exactly these ids chosen by mode: 1 = the one
// whose flash id equals flash_id, 5 = the first game pad (usage page 1,
// usage 5), anything else = the first. Null when none.
KVTAPP_API hid_device* KVTAPP_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                            unsigned short mode, unsigned short flash_id);
// Opens the first device with these ids, usage and usage page. Null when none.
KVTAPP_API hid_device* KVTAPP_CALL hid_openById(unsigned short vendor_id, unsigned short product_id,
                                                unsigned short usage, unsigned short usage_page);
// Asks the device for its information and returns its chip id; 0 on failure.
KVTAPP_API unsigned short KVTAPP_CALL hid_getFlashId(hid_device* device);
// Opens a path; overlapped I/O only for "vid_0f0d&pid_018e" / "vid_0f0d&pid_018f".
KVTAPP_API hid_device* KVTAPP_CALL hid_open_path(const char* path);

// Control channel: output report out (1 sent, 0 failed or null handle).
KVTAPP_API int KVTAPP_CALL hid_write(hid_device* device, const unsigned char* data, size_t length);
// Bytes copied, 0 on time-out (the read stays pending), -1 on error.
KVTAPP_API int KVTAPP_CALL hid_read_timeout(hid_device* device, unsigned char* data, size_t length,
                                            int milliseconds);
// Control channel: input report in (data[0] holds the wanted report id).
// 1 read, 0 failed or null handle.
KVTAPP_API int KVTAPP_CALL hid_read(hid_device* device, unsigned char* data, size_t length);

// Mode-dependent file I/O: overlapped devices read with a 10 ms time-out
// (result and *bytes_read: bytes, 0 on time-out, -1 on error); others read
// synchronously (the system call's result). Null handle: 0.
KVTAPP_API int KVTAPP_CALL hid_ReadFile(hid_device* device, void* buffer,
                                        unsigned long bytes_to_read, unsigned long* bytes_read);
// Nonzero on success (an overlapped write counts when started), 0 on failure.
KVTAPP_API int KVTAPP_CALL hid_WriteFile(hid_device* device, const void* buffer,
                                         unsigned long bytes_to_write,
                                         unsigned long* bytes_written);

// Ids, usage and usage page of an open device. 0, or -1 for a null handle.
KVTAPP_API int KVTAPP_CALL hid_getVidAndPid(hid_device* device, unsigned short* vendor_id,
                                            unsigned short* product_id, unsigned short* usage,
                                            unsigned short* usage_page);
// HidD_GetIndexedString with the byte length unchanged. 1 or 0.
KVTAPP_API int KVTAPP_CALL hid_getIndexedString(hid_device* device, int string_index, void* buffer,
                                                unsigned long buffer_length);

KVTAPP_API int KVTAPP_CALL hid_set_nonblocking(hid_device* device, int nonblock);
// length on success, -1 on failure (after a 4 ms pause).
KVTAPP_API int KVTAPP_CALL hid_send_feature_report(hid_device* device, const unsigned char* data,
                                                   size_t length);
// 0 on success, -1 on failure (after a 4 ms pause).
KVTAPP_API int KVTAPP_CALL hid_get_feature_report(hid_device* device, unsigned char* data,
                                                  size_t length);
KVTAPP_API void KVTAPP_CALL hid_close(hid_device* device);

KVTAPP_API int KVTAPP_CALL hid_get_manufacturer_string(hid_device* device, wchar_t* string,
                                                       size_t maxlen);
KVTAPP_API int KVTAPP_CALL hid_get_product_string(hid_device* device, wchar_t* string,
                                                  size_t maxlen);
KVTAPP_API int KVTAPP_CALL hid_get_serial_number_string(hid_device* device, wchar_t* string,
                                                        size_t maxlen);
// The length is handed to the system unchanged, as a byte count: give
// 2 x the number of wide characters of the buffer.
KVTAPP_API int KVTAPP_CALL hid_get_indexed_string(hid_device* device, int string_index,
                                                  wchar_t* string, size_t maxlen);
// The last error recorded on the handle, or null.
KVTAPP_API const wchar_t* KVTAPP_CALL hid_error(hid_device* device);

// Registers the active window for HID arrival and removal notices. Always 0.
KVTAPP_API int KVTAPP_CALL hid_init_hotplug(void);

// Discards the device's queued input reports. 1 or 0.
KVTAPP_API int KVTAPP_CALL hid_clearFlush(hid_device* device);
// Caller-defined tag kept with the handle: a path of at most 127 bytes and
// two 16-bit values. A longer path is refused (nothing stored).
KVTAPP_API void KVTAPP_CALL hid_setDeviceClass(hid_device* device, const char* path,
                                               int path_length, short class_high, short class_low);
// (class high << 16) | sign-extended class low; -1 for a fresh or null handle.
KVTAPP_API int KVTAPP_CALL hid_getDeviceClass(hid_device* device);
// The handle's device class path (empty until set), or null for a null handle.
KVTAPP_API char* KVTAPP_CALL hid_getDevicePath(hid_device* device);

#ifdef __cplusplus
}
#endif

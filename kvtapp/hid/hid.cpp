// The hid_ exports: hidapi-shaped logic written once over the backend seam
// (backend.h). Where it departs from hidapi's published behaviour, or guards
// against a fault (null handles, the device class path length, an error text
// that could not be formatted), the comment says so.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <thread>

#include "hid/hid_internal.h"
#include "hid/os_error.h"

using kvtapp::hid::backend;
using kvtapp::hid::Backend;
using kvtapp::hid::IoStart;
using kvtapp::hid::OsHandle;

namespace {

// Plain flag in the original; atomic here so concurrent first calls (the
// watcher's threads) are not a data race.
std::atomic<bool> g_initialized{false};

// Matched with a case-sensitive search, so these must stay in the letter case the backend uses in
// its paths. A match switches the device to overlapped I/O when it is opened.
constexpr const char* kTargetIds[] = {"vid_0f0d&pid_018e", "vid_0f0d&pid_018f"};
constexpr std::size_t kMaxStringWchars = 0xFFF;  // hidapi's MAX_STRING_WCHARS
constexpr std::size_t kEnumStringWchars = 512;   // hidapi's WSTR_LEN
constexpr unsigned long kInputBuffers = 64;
// One wait for both hid_ReadFile and hid_getFlashId, applied only to overlapped devices.
constexpr std::uint32_t kFileIoTimeoutMs = 10;
constexpr auto kFeaturePause = std::chrono::milliseconds(4);

// hidapi's register_error: the system message of the thread's last error,
// cut at the first carriage return, replaces the record's previous text.
void recordError(hid_device* dev) {
    Backend& b = backend();
    // Fetched before the old text is freed, so that nothing done while freeing can change the last
    // error first. A null result is stored as well: the record then has no text rather than a
    // stale one.
    wchar_t* msg = b.formatLastError();
    if (msg) {
        for (wchar_t* p = msg; *p; ++p) {
            if (*p == L'\r') {
                *p = 0;
                break;
            }
        }
    }
    if (dev->last_error_str)
        b.freeErrorText(dev->last_error_str);
    dev->last_error_str = msg;
}

// Also used for half-built records from hid_open_path, so each member may still be null. It does
// not cancel I/O: a caller with a read in flight must do that first, as hid_close does, because
// read_buf is released here.
void freeDevice(hid_device* dev) {
    Backend& b = backend();
    dev->ol.reset();  // the overlapped record and its event
    if (dev->device_handle)
        b.close(dev->device_handle);
    if (dev->last_error_str)
        b.freeErrorText(dev->last_error_str);
    std::free(dev->read_buf);
    delete dev;
}

// The copies come from malloc because hid_free_enumeration releases them with std::free. A failed
// allocation gives null, which the enumeration stores as a missing string.
wchar_t* dupWide(const wchar_t* s) {
    const std::size_t n = std::wcslen(s) + 1;
    auto* out = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
    if (out)
        std::wmemcpy(out, s, n);
    return out;
}

char* dupNarrow(const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    auto* out = static_cast<char*>(std::malloc(n));
    if (out)
        std::memcpy(out, s, n);
    return out;
}

bool isTargetPath(const char* path) {
    for (const char* id : kTargetIds)
        if (std::strstr(path, id))
            return true;
    return false;
}

// hidapi 0.8: the hexadecimal number after the first "&mi_", else -1.
int interfaceNumberOf(const char* path) {
    // The digits end at the first non-hexadecimal character: "&mi_02&col01" gives 2 and "&mi_1a"
    // gives 26. With no digit after the marker, strtol leaves end at hex and the result is -1.
    const char* component = std::strstr(path, "&mi_");
    if (!component)
        return -1;
    const char* hex = component + 4;
    char* end = nullptr;
    const long n = std::strtol(hex, &end, 16);
    return end == hex ? -1 : int(n);
}

// The record's OS handle, or null for a null record.
OsHandle handleOf(const hid_device* dev) {
    return dev ? dev->device_handle : nullptr;
}

using StringCall = bool (Backend::*)(OsHandle, wchar_t*, unsigned long);

// Shared body of the three string getters, with the backend method passed as a member pointer.
// maxlen counts characters while the backend takes bytes: with a two-byte wchar_t, 64 becomes 128
// bytes, and 10000 is first cut to 4095 characters, or 8190 bytes.
int getString(hid_device* device, wchar_t* string, size_t maxlen, StringCall call) {
    if (!device)
        return -1;
    const std::size_t chars = maxlen < kMaxStringWchars ? maxlen : kMaxStringWchars;
    const auto bytes = static_cast<unsigned long>(sizeof(wchar_t) * chars);
    if (!(backend().*call)(device->device_handle, string, bytes)) {
        recordError(device);
        return -1;
    }
    return 0;
}

}  // namespace

namespace kvtapp::hid {

// Leaves the record alive with a null handle, as if the device had gone. Later calls take their
// no-handle path, and hid_close neither cancels nor closes again because the handle is already
// null.
void loseOsHandleForTests(hid_device* device) {
    if (!device || !device->device_handle)
        return;
    backend().cancelIo(device->device_handle);
    backend().close(device->device_handle);
    device->device_handle = nullptr;
}

}  // namespace kvtapp::hid

extern "C" {

// Called from hid_enumerate and hid_open_path, so callers need not call it first. A failed load is
// undone and the flag stays false, so the next call tries again.
int KVTAPP_CALL hid_init(void) {
    if (g_initialized.load())
        return 0;
    Backend& b = backend();
    if (!b.load()) {
        b.unload();
        g_initialized.store(false);
        return -1;
    }
    g_initialized.store(true);
    return 0;
}

// Clearing the flag makes the next hid_init load the backend again.
int KVTAPP_CALL hid_exit(void) {
    backend().unload();
    g_initialized.store(false);
    return 0;
}

// Zero acts as a wildcard for either id here, unlike in hid_open and hid_openById, which compare
// again exactly. The caller owns the list and must pass it to hid_free_enumeration. Null means no
// match as well as failure.
struct hid_device_info* KVTAPP_CALL hid_enumerate(unsigned short vendor_id,
                                                  unsigned short product_id) {
    if (hid_init() < 0)
        return nullptr;
    Backend& b = backend();
    hid_device_info* root = nullptr;
    hid_device_info* cur = nullptr;
    for (const std::string& path : b.listInterfaces()) {
        // No access rights: enough for attributes, capabilities and strings,
        // and it works on devices another program holds open.
        OsHandle h = b.open(path, false, false);
        if (!h)
            continue;
        kvtapp::hid::Attributes attrib;
        b.getAttributes(h, &attrib);  // unchecked, as in hidapi 0.8
        if ((vendor_id == 0 || attrib.vendorId == vendor_id) &&
            (product_id == 0 || attrib.productId == product_id)) {
            // Zeroed memory gives each node a null next and null strings, so a string the device
            // does not supply stays null and the list ends properly at any point.
            auto* tmp = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
            // When memory runs out the search stops, and the nodes gathered so far are still
            // returned.
            if (!tmp) {
                b.close(h);
                break;
            }
            // Appending at the tail keeps the backend's order, which matters because hid_open and
            // hid_openById take the first match.
            if (cur)
                cur->next = tmp;
            else
                root = tmp;
            cur = tmp;

            kvtapp::hid::Caps caps;
            if (b.getCaps(h, &caps)) {
                cur->usage_page = caps.usagePage;
                cur->usage = caps.usage;
            }
            cur->path = dupNarrow(path.c_str());

            wchar_t wstr[kEnumStringWchars];
            const auto bytes = static_cast<unsigned long>(sizeof wstr);
            bool ok = b.getSerialNumberString(h, wstr, bytes);
            // A device string may fill the buffer without a terminator. One of 600 characters
            // would leave 512 in place; this overwrites the last, and dupWide then copies 511.
            // Without it, wcslen could run past the array.
            wstr[kEnumStringWchars - 1] = 0;
            if (ok)
                cur->serial_number = dupWide(wstr);
            ok = b.getManufacturerString(h, wstr, bytes);
            wstr[kEnumStringWchars - 1] = 0;
            if (ok)
                cur->manufacturer_string = dupWide(wstr);
            ok = b.getProductString(h, wstr, bytes);
            wstr[kEnumStringWchars - 1] = 0;
            if (ok)
                cur->product_string = dupWide(wstr);

            cur->vendor_id = attrib.vendorId;
            cur->product_id = attrib.productId;
            cur->release_number = attrib.versionNumber;
            // The path copy is null if its allocation failed, and strstr must not be given null.
            cur->interface_number = cur->path ? interfaceNumberOf(cur->path) : -1;
        }
        b.close(h);
    }
    return root;
}

void KVTAPP_CALL hid_free_enumeration(struct hid_device_info* devs) {
    while (devs) {
        // Read before the node is freed, since devs->next is gone afterwards.
        hid_device_info* next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

hid_device* KVTAPP_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                 unsigned short mode, unsigned short flash_id) {
    hid_device_info* devs = hid_enumerate(vendor_id, product_id);
    if (!devs)
        return nullptr;
    const char* chosen = nullptr;
    // Stops at the first device that satisfies the mode. chosen borrows the node's path and is not
    // a copy.
    for (hid_device_info* cur = devs; cur && !chosen; cur = cur->next) {
        // Exact comparison: 0 matches only 0 here.
        if (cur->vendor_id != vendor_id || cur->product_id != product_id)
            continue;
        switch (mode) {
            case 1: {
                // Each candidate is opened briefly to ask for its id, then closed before the final
                // open below. If the probe cannot be opened, hid_getFlashId gives 0 for null and
                // hid_close ignores it, so a flash_id of 0 also matches a device that failed to
                // open or answer.
                hid_device* probe = hid_open_path(cur->path);
                const unsigned short id = hid_getFlashId(probe);
                hid_close(probe);
                if (id == flash_id)
                    chosen = cur->path;
                break;
            }
            case 5:
                // Usage page 1 with usage 5 is the gamepad collection in the HID usage tables. A
                // device may expose several collections under the same ids, and this picks that
                // one.
                if (cur->usage_page == 1 && cur->usage == 5)
                    chosen = cur->path;
                break;
            default:
                chosen = cur->path;
                break;
        }
    }
    // The list must outlive this call, because chosen points into it.
    hid_device* handle = chosen ? hid_open_path(chosen) : nullptr;
    hid_free_enumeration(devs);
    return handle;
}

hid_device* KVTAPP_CALL hid_openById(unsigned short vendor_id, unsigned short product_id,
                                     unsigned short usage, unsigned short usage_page) {
    hid_device_info* devs = hid_enumerate(vendor_id, product_id);
    hid_device* handle = nullptr;
    for (hid_device_info* cur = devs; cur; cur = cur->next) {
        if (cur->vendor_id == vendor_id && cur->product_id == product_id && cur->usage == usage &&
            cur->usage_page == usage_page) {
            handle = hid_open_path(cur->path);
            break;
        }
    }
    hid_free_enumeration(devs);
    return handle;
}

// Builds the record in steps, and a failure at any step releases what exists so far and returns
// null. The caller owns the result and ends it with hid_close.
hid_device* KVTAPP_CALL hid_open_path(const char* path) {
    if (hid_init() < 0)
        return nullptr;
    if (!path)  // mended: the original would crash in strstr
        return nullptr;
    Backend& b = backend();
    auto* dev = new hid_device_();
    // Decided before the open, since the handle is created for one I/O style and the read and
    // write functions later branch on this same field.
    dev->overlapped_mode = isTargetPath(path) ? 1 : 0;
    dev->device_handle = b.open(path, true, dev->overlapped_mode != 0);
    if (!dev->device_handle) {
        recordError(dev);
        freeDevice(dev);
        return nullptr;
    }
    if (!b.setNumInputBuffers(dev->device_handle, kInputBuffers)) {
        recordError(dev);
        freeDevice(dev);
        return nullptr;
    }
    kvtapp::hid::Caps caps;
    if (!b.getCaps(dev->device_handle, &caps)) {
        recordError(dev);
        freeDevice(dev);
        return nullptr;
    }
    dev->output_report_length = caps.outputReportLength;
    dev->input_report_length = caps.inputReportLength;
    // calloc(…, 1) at least, so a collection without input reports still
    // gets a valid (if useless) buffer.
    dev->read_buf = static_cast<std::uint8_t*>(
        std::calloc(dev->input_report_length ? dev->input_report_length : 1, 1));
    // Created for synchronous devices too, as hid_read_timeout refuses a record without it.
    dev->ol = b.createAsyncRead(dev->device_handle);
    return dev;
}

// Returns 1 or 0, not a byte count. A null record or lost handle gives the same 0 as a failed
// transfer, and no error text is recorded.
int KVTAPP_CALL hid_write(hid_device* device, const unsigned char* data, size_t length) {
    OsHandle h = handleOf(device);
    if (!h)
        return 0;
    return backend().setOutputReport(h, data, static_cast<unsigned long>(length)) ? 1 : 0;
}

// A read can span several calls: one call starts it, a time-out leaves it running, and a later
// call collects it. read_pending carries that state, and while it is set read_buf belongs to the
// system. Returns the bytes copied, 0 on a time-out or an empty read, and -1 on failure.
int KVTAPP_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                 int milliseconds) {
    if (!dev || !dev->device_handle || !dev->ol)  // mended: null record or lost handle
        return -1;
    Backend& b = backend();
    if (!dev->read_pending) {
        // Start an overlapped read into the record's buffer.
        dev->read_pending = 1;
        std::memset(dev->read_buf, 0, dev->input_report_length);
        // Must come before the start: a signal left from the previous read would end the wait at
        // once, before new data has arrived.
        dev->ol->resetSignal();
        if (dev->ol->start(dev->read_buf, dev->input_report_length) == IoStart::kFailed) {
            // Saved now because cancelIo may replace the thread's last error, which recordError
            // reads.
            const std::uint32_t code = b.lastError();
            b.cancelIo(dev->device_handle);
            dev->read_pending = 0;
            kvtapp::hid::setSystemLastError(code);  // the read's error, not CancelIo's
            recordError(dev);
            return -1;
        }
    }
    // Unlike hidapi, the wait is always made, with the value as a Win32
    // time-out: -1 is INFINITE.
    if (!dev->ol->wait(static_cast<std::uint32_t>(milliseconds)))
        return 0;  // nothing yet: the read stays pending for the next call
    std::size_t bytes_read = 0;
    const bool res = dev->ol->collect(&bytes_read);
    // Cleared on success and failure alike, so that the next call starts a new read instead of
    // waiting for one that has ended.
    dev->read_pending = 0;
    if (!res) {
        recordError(dev);
        return -1;
    }
    std::size_t copy_len = 0;
    if (bytes_read > 0) {
        // With a 65-byte report that starts with 0 and a length of 64, all 64 payload bytes are
        // copied. If the first byte is 3, it counts as data: the caller gets the 3 and the next 63
        // bytes, and the last byte is dropped.
        if (dev->read_buf[0] == 0x0) {
            // No report ids: Windows puts a 0 in front anyway; drop it.
            --bytes_read;
            copy_len = length > bytes_read ? bytes_read : length;
            std::memcpy(data, dev->read_buf + 1, copy_len);
        } else {
            copy_len = length > bytes_read ? bytes_read : length;
            std::memcpy(data, dev->read_buf, copy_len);
        }
    }
    return static_cast<int>(copy_len);
}

// Asks for a report directly through the backend, apart from the pending read that
// hid_read_timeout keeps. The result is a 1 or 0 flag, not a length.
int KVTAPP_CALL hid_read(hid_device* device, unsigned char* data, size_t length) {
    OsHandle h = handleOf(device);
    if (!h)
        return 0;
    return backend().getInputReport(h, data, static_cast<unsigned long>(length)) ? 1 : 0;
}

// The result depends on the mode. A synchronous device gives 1 or 0, with the count in bytes_read;
// an overlapped one gives hid_read_timeout's result, so a count, 0 after 10 ms without data, or
// -1. A timed-out read stays pending, and the next call picks up its report.
int KVTAPP_CALL hid_ReadFile(hid_device* device, void* buffer, unsigned long bytes_to_read,
                             unsigned long* bytes_read) {
    unsigned long ignored = 0;
    if (!bytes_read)  // mended: the system call needs somewhere to write
        bytes_read = &ignored;
    if (!handleOf(device))
        return 0;
    if (device->overlapped_mode) {
        *bytes_read = 0;
        const int result = hid_read_timeout(device, static_cast<unsigned char*>(buffer),
                                            bytes_to_read, int(kFileIoTimeoutMs));
        *bytes_read = static_cast<unsigned long>(result);
        return result;
    }
    return backend().readFile(device->device_handle, buffer, bytes_to_read, bytes_read) ? 1 : 0;
}

// For an overlapped device, 1 means the write was started, not that it has finished, so
// bytes_written need not hold the final count on return.
int KVTAPP_CALL hid_WriteFile(hid_device* device, const void* buffer, unsigned long bytes_to_write,
                              unsigned long* bytes_written) {
    unsigned long ignored = 0;
    if (!bytes_written)
        bytes_written = &ignored;
    if (!handleOf(device))
        return 0;
    Backend& b = backend();
    if (!device->overlapped_mode)
        return b.writeFile(device->device_handle, buffer, bytes_to_write, bytes_written) ? 1 : 0;
    // Started, not awaited: the backend keeps the write's record (and a copy
    // of the data) until the write completes.
    return b.startWrite(device->device_handle, buffer, bytes_to_write, bytes_written) !=
                   IoStart::kFailed
               ? 1
               : 0;
}

// Sends the request, then reads the reply into the same buffer. That is possible in overlapped
// mode because the backend keeps its own copy of the data being written. The id is high byte
// first: 0x12 and 0x34 give 0x1234. Zero means no answer.
unsigned short KVTAPP_CALL hid_getFlashId(hid_device* device) {
    if (!handleOf(device))
        return 0;
    Backend& b = backend();
    // CMD_DEVICE_INFO of the download channel (report id 0).
    unsigned char buf[65] = {0x00, 0xA5, 0xE1, 0x5A, 0x1E};
    unsigned long transferred = 0;
    if (device->overlapped_mode) {
        if (b.startWrite(device->device_handle, buf, sizeof buf, &transferred) == IoStart::kFailed)
            return 0;
    } else if (!b.writeFile(device->device_handle, buf, sizeof buf, &transferred)) {
        return 0;
    }
    int result;
    if (device->overlapped_mode)
        result = hid_read_timeout(device, buf, sizeof buf, int(kFileIoTimeoutMs));
    else
        result = b.readFile(device->device_handle, buf, sizeof buf, &transferred) ? 1 : 0;
    // A failed overlapped read gives -1 and passes this test, but it copies nothing. buf then
    // still holds the request, whose bytes 5 and 6 are zero, so the id comes out as 0.
    if (result == 0)
        return 0;
    // Synchronous: the reply's chip id. Overlapped: the dropped report id has
    // shifted the reply one byte to the left.
    return static_cast<unsigned short>(buf[5] * 256 + buf[6]);
}

// Each output pointer may be null. The usage values are written only when the capabilities can be
// read; otherwise the caller's variables stay as they were and the result is still 0, so set them
// beforehand to tell the cases apart.
int KVTAPP_CALL hid_getVidAndPid(hid_device* device, unsigned short* vendor_id,
                                 unsigned short* product_id, unsigned short* usage,
                                 unsigned short* usage_page) {
    if (!device)
        return -1;
    Backend& b = backend();
    kvtapp::hid::Attributes attrib;
    b.getAttributes(device->device_handle, &attrib);
    if (vendor_id)
        *vendor_id = attrib.vendorId;
    if (product_id)
        *product_id = attrib.productId;
    if (!b.hasPreparsedData(device->device_handle))
        return 0;
    kvtapp::hid::Caps caps;
    if (b.getCaps(device->device_handle, &caps)) {
        if (usage)
            *usage = caps.usage;
        if (usage_page)
            *usage_page = caps.usagePage;
    }
    return 0;
}

// Returns 1 or 0 and records no error text, whereas hid_get_indexed_string makes the same backend
// call with 0 or -1 and records the failure.
int KVTAPP_CALL hid_getIndexedString(hid_device* device, int string_index, void* buffer,
                                     unsigned long buffer_length) {
    if (!device)
        return 0;
    return backend().getIndexedString(device->device_handle, string_index, buffer, buffer_length)
               ? 1
               : 0;
}

// Stores the flag and leaves any pending read alone. hid_read_timeout takes its wait from its
// milliseconds argument.
int KVTAPP_CALL hid_set_nonblocking(hid_device* device, int nonblock) {
    if (!device)  // mended: hidapi would crash
        return -1;
    device->blocking = !nonblock;
    return 0;
}

int KVTAPP_CALL hid_send_feature_report(hid_device* device, const unsigned char* data,
                                        size_t length) {
    // The pause comes before the handle check, so even a call with a null record takes at least 4
    // ms. It also puts a gap before each feature transfer when calls follow one another on one
    // thread.
    std::this_thread::sleep_for(kFeaturePause);
    if (!handleOf(device))
        return -1;
    if (!backend().setFeature(device->device_handle, data, static_cast<unsigned long>(length))) {
        recordError(device);
        return -1;
    }
    return static_cast<int>(length);
}

// Success is 0 here, while hid_send_feature_report returns the length it was given, so the two
// results must not be tested the same way.
int KVTAPP_CALL hid_get_feature_report(hid_device* device, unsigned char* data, size_t length) {
    std::this_thread::sleep_for(kFeaturePause);
    if (!handleOf(device))
        return -1;
    if (!backend().getFeature(device->device_handle, data, static_cast<unsigned long>(length))) {
        recordError(device);
        return -1;
    }
    return 0;
}

void KVTAPP_CALL hid_close(hid_device* device) {
    if (!device)
        return;
    // A read may still be in flight into read_buf, so it is cancelled before freeDevice releases
    // the buffer and the event.
    if (device->device_handle)
        backend().cancelIo(device->device_handle);
    freeDevice(device);
}

int KVTAPP_CALL hid_get_manufacturer_string(hid_device* device, wchar_t* string, size_t maxlen) {
    return getString(device, string, maxlen, &Backend::getManufacturerString);
}

int KVTAPP_CALL hid_get_product_string(hid_device* device, wchar_t* string, size_t maxlen) {
    return getString(device, string, maxlen, &Backend::getProductString);
}

int KVTAPP_CALL hid_get_serial_number_string(hid_device* device, wchar_t* string, size_t maxlen) {
    return getString(device, string, maxlen, &Backend::getSerialNumberString);
}

// Since maxlen counts bytes here, a buffer of 64 two-byte characters needs 128 to be used in full;
// passing 64 offers room for 32.
int KVTAPP_CALL hid_get_indexed_string(hid_device* device, int string_index, wchar_t* string,
                                       size_t maxlen) {
    if (!device)
        return -1;
    // Changed from hidapi: the length goes to the system unchanged, as bytes.
    if (!backend().getIndexedString(device->device_handle, string_index, string,
                                    static_cast<unsigned long>(maxlen))) {
        recordError(device);
        return -1;
    }
    return 0;
}

// The text belongs to the record: it must not be freed, and it lasts until the next recorded error
// or hid_close. Successful calls do not clear it, so it is meaningful only right after a failure.
const wchar_t* KVTAPP_CALL hid_error(hid_device* device) {
    return device ? device->last_error_str : nullptr;
}

int KVTAPP_CALL hid_init_hotplug(void) {
    backend().initHotplug();
    return 0;
}

int KVTAPP_CALL hid_clearFlush(hid_device* device) {
    if (!device)
        return 0;
    return backend().flushQueue(device->device_handle) ? 1 : 0;
}

// The path need not be terminated, since exactly path_length bytes are copied; the buffer is
// zeroed first, and at most 127 bytes leave room for the final zero. A null path clears the stored
// one and still sets the class.
void KVTAPP_CALL hid_setDeviceClass(hid_device* device, const char* path, int path_length,
                                    short class_high, short class_low) {
    if (!device)
        return;
    // Mended: a path that would not stay terminated inside the 128-byte
    // buffer (or a negative length) is refused, and nothing is stored.
    if (path && (path_length < 0 || path_length > 127))
        return;
    std::memset(device->device_path, 0, sizeof device->device_path);
    if (path)
        std::memcpy(device->device_path, path, static_cast<std::size_t>(path_length));
    device->class_high = class_high;
    device->class_low = class_low;
}

// Packs both halves into one int: high 1 and low 2 give 0x00010002, or 65538. Both are
// sign-extended first, so a negative low fills the upper half: high 1 and low -1 give -1, the same
// value as for a null record.
int KVTAPP_CALL hid_getDeviceClass(hid_device* device) {
    if (!device)
        return -1;
    const auto high = static_cast<std::uint32_t>(static_cast<std::int32_t>(device->class_high));
    const auto low = static_cast<std::uint32_t>(static_cast<std::int32_t>(device->class_low));
    return static_cast<int>((high << 16) | low);
}

// Points into the record itself, so it is valid until hid_close, and a later hid_setDeviceClass
// changes the text behind it.
char* KVTAPP_CALL hid_getDevicePath(hid_device* device) {
    return device ? device->device_path : nullptr;
}

}  // extern "C"

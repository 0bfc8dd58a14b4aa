// Update managers of the update library: one manager stands for one controller
// variant, made from a fixed 612-byte configuration record, reports what
// happens through one callback and offers five virtual operations.
//
// Managers are handed out by NewHidManager and never destroyed. The virtual
// operations are called through the HidManager class below, whose layout
// (five virtual slots, no destructor slot) is the interface across the
// library boundary.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvtapp/export.h"
#include "kvtapp/hid.h"

// One update-mode device of the IC table: enumerated by vendor and product id,
// recognised by the chip id it reports. Valid when all three are non-zero.
#pragma pack(push, 1)
struct IcEntry {
    uint16_t vendorId;
    uint16_t productId;
    uint16_t chipId;
};

// The manager's configuration, 612 bytes, little-endian. The first 12 bytes
// (the header) name the controller's normal-mode interface and identify the
// manager: NewHidManager returns the existing manager for a known header.
struct HidManagerConfig {
    uint16_t vendorId;
    uint16_t productId;
    uint16_t usage;
    uint16_t usagePage;
    uint8_t outputReportId;
    uint8_t inputReportId;
    uint8_t outputReportLength;
    uint8_t inputReportLength;
    struct IcEntry icTable[100];  // valid entries first, in flashing order
};
#pragma pack(pop)

#ifdef __cplusplus
// The record crosses the library boundary as bytes: the same layout on 32-bit
// and 64-bit builds.
static_assert(sizeof(IcEntry) == 6, "IcEntry is 6 bytes");
static_assert(sizeof(HidManagerConfig) == 612, "HidManagerConfig is 612 bytes");
static_assert(offsetof(HidManagerConfig, outputReportId) == 8, "header: ids, then report ids");
static_assert(offsetof(HidManagerConfig, inputReportLength) == 11, "the header is 12 bytes");
static_assert(offsetof(HidManagerConfig, icTable) == 12, "the IC table follows the header");
#endif

// Event codes of HidEventCallback (4 and 5 are never raised).
enum HidEvent_E {
    HID_EVENT_CONNECTED = 0,        // data: 2-byte word, or null for the control channel
    HID_EVENT_DISCONNECTED = 1,     // no data
    HID_EVENT_INPUT_REPORT = 2,     // reserved; the library's pump never reads
    HID_EVENT_NO_DEVICE = 3,        // no data
    HID_EVENT_UPDATE_PROGRESS = 6,  // data: 8-byte double, percent of the run
};

// Result of startUpdateDevice.
enum UpdateResult_E {
    UPDATE_RESULT_FAILED = 0,     // a download protocol failed on one IC
    UPDATE_RESULT_NO_DEVICE = 1,  // no update-mode device answered in time
    UPDATE_RESULT_BAD_IMAGE = 2,  // the image set or a header was refused; nothing was sent
    UPDATE_RESULT_BUSY = 3,       // another update run is active in the process
    UPDATE_RESULT_SUCCESS = 4,    // every IC was flashed
    // An update-mode device on the manager's vendor and product ids reports a
    // chip id that is not on its list: another device (a sibling variant that
    // shares chips with this one) is in update mode. Nothing was sent.
    UPDATE_RESULT_WRONG_DEVICE = 5,
};

#ifdef __cplusplus
namespace KVTAppDLL {

// The update-manager interface. No data, no virtual destructor: the slot order
// below is what callers across the library boundary rely on.
class HidManager {
public:
    // Slot 0: binds a control-channel device (the previous one is neither
    // closed nor checked) and returns the result of the challenge handshake.
    virtual bool setHidDevice(hid_device* device) = 0;
    // Slot 1: the bound control-channel device, or null (raising
    // HID_EVENT_NO_DEVICE, or HID_EVENT_DISCONNECTED when its handle is gone).
    virtual hid_device* getHidDevice() = 0;
    // Slot 2: a 612-byte record that lives as long as the manager; it holds
    // the manager's configuration as stored (ids of 0 read 0xFFFE).
    virtual HidManagerConfig* getHidDeviceInfo() = 0;
    // Slot 3: true when every image of the set (one per valid IcEntry) is
    // well formed: at least 64 bytes, at most 1 MiB, the entry's chip id, a
    // correct MD5 trailer.
    virtual bool checkICsBinData(const unsigned char* const* images, const uint32_t* sizes) = 0;
    // Slot 4: flashes every IC; blocks the caller for the whole run.
    virtual UpdateResult_E startUpdateDevice(const unsigned char* const* images,
                                             const uint32_t* sizes) = 0;

protected:
    HidManager() = default;
    HidManager(const HidManager&) = delete;
    HidManager& operator=(const HidManager&) = delete;
};
// Callers see a manager as one pointer to a table of the five slots above:
// no data and no destructor may be added to the interface.
static_assert(sizeof(HidManager) == sizeof(void*), "the interface is its slot table pointer");

}  // namespace KVTAppDLL
typedef KVTAppDLL::HidManager KVTHidManager;
#else
typedef struct KVTHidManager KVTHidManager;
#endif

// Receives every event of a manager. Never called twice at once; each
// manager's events arrive in the order they were raised, on a library thread.
// data is owned by the library and valid until the callback returns.
typedef void(KVTAPP_CALL* HidEventCallback)(KVTHidManager* manager, int event, void* data,
                                            int length);

// Returns the manager whose stored 12-byte header equals config's, or a new
// one. notifyWindow (an HWND, may be null) receives device-change notices on
// Windows; create the first manager on the thread that owns it. callback must
// not be null. Null only when the manager cannot be made (its threads could
// not start; a later call tries again). A manager pins the library, which
// then stays loaded until the process ends (kvtapp/export.h).
KVTAPP_EXPORT KVTHidManager* KVTAPP_CALL NewHidManager(void* notifyWindow,
                                                       HidEventCallback callback,
                                                       const struct HidManagerConfig* config);

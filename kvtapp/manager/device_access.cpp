// What the engine reads from the HID layer's open-device record.
#include "hid/hid_internal.h"
#include "manager/packet_link.h"

namespace kvtapp::manager {

hid::OsHandle osHandleOf(hid_device* device) {
    return device != nullptr ? hid::osHandleOf(device) : nullptr;
}

}  // namespace kvtapp::manager

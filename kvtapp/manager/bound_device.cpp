/*
 * Destruction closes a non-null device only if closeWhenReleased was called last.
 */
#include "manager/bound_device.h"

namespace kvtapp::manager {

BoundDevice::~BoundDevice() {
    if (close_ && device_ != nullptr)
        hid_close(device_);
}

}  // namespace kvtapp::manager

// The control-channel device a manager holds, shared with whoever is using it
// at the moment (a transfer, an abandoned input-report read, the pump), so
// that a device unplugged in the middle of a transfer is closed only when the
// last user lets go.
#pragma once

#include <atomic>
#include <memory>

#include "kvtapp/hid.h"

namespace kvtapp::manager {

class BoundDevice {
public:
    explicit BoundDevice(hid_device* device) : device_(device) {}
    ~BoundDevice();
    BoundDevice(const BoundDevice&) = delete;
    BoundDevice& operator=(const BoundDevice&) = delete;

    hid_device* get() const { return device_; }
    // Closes the device once nobody holds it any more. Without this the
    // device is only forgotten (a device bound by the caller, or one the
    // update run lets go of, stays open for whoever opened it).
    void closeWhenReleased() { close_ = true; }
    void keepOpen() { close_ = false; }

private:
    hid_device* const device_;
    std::atomic<bool> close_{false};
};

using DeviceRef = std::shared_ptr<BoundDevice>;

}  // namespace kvtapp::manager

// The scripted host's link over the library's hid_ functions, on the virtual
// bus: chips are found and spoken to exactly as the update engine would
// reach real devices (enumerate, open by path, WriteFile / ReadFile).
#pragma once

#include <chrono>
#include <string>

#include "kvtapp/hid.h"
#include "test_host.h"
#include "wait.h"

namespace devsim::test {

class HidLink : public Link {
public:
    explicit HidLink(hid_device* device) : device_(device) {}
    ~HidLink() override {
        if (device_)
            hid_close(device_);
    }
    HidLink(const HidLink&) = delete;
    HidLink& operator=(const HidLink&) = delete;

    bool write(const Report& report) override {
        unsigned long written = 0;
        return hid_WriteFile(device_, report.data(), report.size(), &written) != 0;
    }
    bool read(Report& report) override {
        unsigned long got = 0;
        return hid_ReadFile(device_, report.data(), report.size(), &got) != 0 && got > 0;
    }
    hid_device* device() const { return device_; }
    hid_device* release() {
        hid_device* d = device_;
        device_ = nullptr;
        return d;
    }

private:
    hid_device* device_;
};

// Opens the update-mode device of vendor:product that reports `chipId`,
// looking again until `limit`; null when none shows up.
inline hid_device* openChip(unsigned short vendorId, unsigned short productId, std::uint16_t chipId,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    hid_device* found = nullptr;
    tervane::test::waitFor(
        [&] {
            hid_device_info* list = hid_enumerate(vendorId, productId);
            for (auto* d = list; d && !found; d = d->next) {
                hid_device* device = hid_open_path(d->path);
                if (!device)
                    continue;
                HidLink probe(device);
                DeviceInfoWords info;
                if (queryInfo(probe, 0, &info) && info.chipId == chipId)
                    found = probe.release();
            }
            hid_free_enumeration(list);
            return found != nullptr;
        },
        limit);
    return found;
}

}  // namespace devsim::test

// What the buses whose devices the kernel carries (uhid, umockdev's testbed)
// have in common: their devices by path, under one lock, and a host that
// hears of them through udev rather than from the bus.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hid/virtual_bus.h"

namespace devsim {

template <class Entry>
class KernelBus : public kvtapp::hid::VirtualBus {
public:
    void unplugAll() override {
        for (const std::string& path : pluggedPaths())
            unplug(path);
    }

    std::vector<std::string> pluggedPaths() const override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> paths;
        for (const auto& entry : devices_)
            paths.push_back(entry.first);
        return paths;
    }

    // The kernel tells the host itself.
    void setHotplugListener(kvtapp::hid::HotplugListener) override {}

protected:
    mutable std::mutex mutex_;
    std::map<std::string, Entry> devices_;
};

}  // namespace devsim

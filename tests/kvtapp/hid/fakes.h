// Small simulated devices of our own for the hid_ tests (not devsim: these
// tests check the HID layer, so the device side stays trivial and visible).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hid/backend.h"
#include "hid/virtual_bus.h"
#include "kvtapp/hid.h"

namespace kvtapp::hid::test {

using Bytes = std::vector<std::uint8_t>;

// Records what the host sends; answers as told.
class FakeDevice : public DeviceBehaviour {
public:
    // Called for every written report; may queue answers through io.
    std::function<void(const Bytes& report, DeviceIo& io)> onReport;
    // Answer of HidD_GetInputReport / HidD_GetFeature (copied over the
    // caller's buffer from byte 0); empty = fail.
    Bytes inputReport;
    Bytes featureReport;
    bool acceptWrites = true;
    bool acceptFeatures = true;

    bool onWrite(const std::uint8_t* data, std::size_t length, DeviceIo& io) override {
        Bytes report(data, data + length);
        {
            std::lock_guard<std::mutex> lock(m_);
            writes_.push_back(report);
        }
        if (onReport)
            onReport(report, io);
        return acceptWrites;
    }
    bool onSetOutputReport(const std::uint8_t* data, std::size_t length, DeviceIo&) override {
        std::lock_guard<std::mutex> lock(m_);
        outputs_.emplace_back(data, data + length);
        return true;
    }
    bool onGetInputReport(std::uint8_t* data, std::size_t length, DeviceIo&) override {
        if (inputReport.empty())
            return false;
        std::copy_n(inputReport.begin(), std::min(length, inputReport.size()), data);
        return true;
    }
    bool onSetFeature(const std::uint8_t* data, std::size_t length, DeviceIo&) override {
        std::lock_guard<std::mutex> lock(m_);
        features_.emplace_back(data, data + length);
        return acceptFeatures;
    }
    bool onGetFeature(std::uint8_t* data, std::size_t length, DeviceIo&) override {
        if (featureReport.empty())
            return false;
        std::copy_n(featureReport.begin(), std::min(length, featureReport.size()), data);
        return true;
    }

    std::vector<Bytes> writes() const {
        std::lock_guard<std::mutex> lock(m_);
        return writes_;
    }
    std::vector<Bytes> outputs() const {
        std::lock_guard<std::mutex> lock(m_);
        return outputs_;
    }
    std::vector<Bytes> features() const {
        std::lock_guard<std::mutex> lock(m_);
        return features_;
    }

private:
    mutable std::mutex m_;
    std::vector<Bytes> writes_, outputs_, features_;
};

// A device that answers the download channel's device-information request
// (as hid_getFlashId sends it) with this chip id at reply bytes 5 and 6.
inline std::shared_ptr<FakeDevice> chipAnswering(std::uint16_t chipId) {
    auto fake = std::make_shared<FakeDevice>();
    fake->onReport = [chipId](const Bytes& r, DeviceIo& io) {
        if (r.size() >= 5 && r[1] == 0xA5 && r[2] == 0xE1)
            io.queueInput({0x00, 0xA5, 0xE1, 0x5A, 0x1E, std::uint8_t(chipId >> 8),
                           std::uint8_t(chipId), 0x12, 0x34});
    };
    return fake;
}

inline VirtualDeviceSpec deviceSpec(std::uint16_t vid, std::uint16_t pid, int mi = -1,
                                    std::uint16_t usagePage = 0, std::uint16_t usage = 0) {
    VirtualDeviceSpec spec;
    spec.vendorId = vid;
    spec.productId = pid;
    spec.interfaceNumber = mi;
    spec.usagePage = usagePage;
    spec.usage = usage;
    return spec;
}

// Picks the virtual bus before the first hid_init and leaves the bus empty.
class VirtualBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        selectVirtualBusForTests();
        ASSERT_TRUE(usingVirtualBus());
        ASSERT_EQ(hid_init(), 0);
        virtualBus().unplugAll();
    }
    void TearDown() override {
        virtualBus().setHotplugListener(nullptr);
        virtualBus().unplugAll();
    }

    // Plugs a fake device and returns its behaviour (path in *path).
    std::shared_ptr<FakeDevice> plug(VirtualDeviceSpec spec, std::string* path = nullptr) {
        auto fake = std::make_shared<FakeDevice>();
        const std::string p = virtualBus().plug(std::move(spec), fake);
        EXPECT_FALSE(p.empty());
        if (path)
            *path = p;
        return fake;
    }
};

}  // namespace kvtapp::hid::test

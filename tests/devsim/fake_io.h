// The device side of a plugged device without a bus: what a behaviour
// queued and asked for, for tests that drive a simulated device directly.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "devsim/chip.h"
#include "test_host.h"

namespace devsim::test {

class FakeIo : public kvtapp::hid::DeviceIo {
public:
    void queueInput(std::vector<std::uint8_t> report) override {
        if (!unplugRequested)
            inputs.push_back(std::move(report));
    }
    void unplugSoon() override { unplugRequested = true; }
    bool unplugged() const override { return false; }
    const std::string& path() const override { return path_; }

    std::deque<std::vector<std::uint8_t>> inputs;
    bool unplugRequested = false;

private:
    std::string path_ = "fake";
};

// The host's writes go straight to the chip; reads take what it queued.
// Once the chip asked to be unplugged and its answers are read, everything
// fails, as on a bus.
class DirectLink : public Link {
public:
    explicit DirectLink(Chip& chip) : chip_(chip) {}
    bool write(const Report& report) override {
        if (gone())
            return false;
        return chip_.onWrite(report.data(), report.size(), io);
    }
    bool read(Report& report) override {
        if (io.inputs.empty())
            return false;
        const auto& in = io.inputs.front();
        std::copy_n(in.begin(), std::min(in.size(), report.size()), report.begin());
        io.inputs.pop_front();
        return true;
    }
    bool gone() const { return io.unplugRequested && io.inputs.empty(); }

    FakeIo io;

private:
    Chip& chip_;
};

}  // namespace devsim::test

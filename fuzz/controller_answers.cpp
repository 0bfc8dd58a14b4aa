// What a controller's normal-mode interface answers on the control channel:
// the challenge/answer handshake (slot 0) and the reads of slot 1, with every
// input report passing through the input on its way to the host, so
// handshake answers and error-code packages of any shape reach the host's
// parsing. Controllers and managers with different report ids and
// lengths (four of each), in any pairing (a manager whose lengths differ from the
// controller's sees its reports refused).
//
// Input: one byte choosing the controller and the manager, then one
// operation byte (and its operands) for each report the host sends or reads.
// When the input runs out the controller answers as it would.
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devsim/controller.h"
#include "hid/virtual_bus.h"
#include "input.h"
#include "library.h"

namespace {

using namespace tervane::fuzz;

struct Shape {
    std::uint8_t outputReportId;
    std::uint8_t inputReportId;
    std::uint8_t outputLength;
    std::uint8_t inputLength;
};
// The handshake needs 20 bytes each way; the last shape is too short for it.
constexpr std::array<Shape, 4> kShapes{
    {{0, 0, 65, 65}, {5, 6, 20, 33}, {0x20, 0x21, 255, 255}, {1, 1, 9, 9}}};
constexpr std::uint16_t kVendor = 0x7C01;

class FuzzedController : public kvtapp::hid::DeviceBehaviour {
public:
    explicit FuzzedController(devsim::ControllerConfig config) : config_(config) { reset(); }

    void reset() {
        std::lock_guard lock(mutex_);
        controller_ = std::make_shared<devsim::Controller>(config_);
    }
    kvtapp::hid::VirtualDeviceSpec deviceSpec() const {
        std::lock_guard lock(mutex_);
        return controller_->deviceSpec();
    }

    bool onWrite(const std::uint8_t*, std::size_t, kvtapp::hid::DeviceIo&) override {
        return false;
    }
    bool onSetOutputReport(const std::uint8_t* data, std::size_t length,
                           kvtapp::hid::DeviceIo& io) override {
        if (sharedInput().byte() % 8 == 3)
            return false;
        return current()->onSetOutputReport(data, length, io);
    }
    bool onGetInputReport(std::uint8_t* data, std::size_t length,
                          kvtapp::hid::DeviceIo& io) override {
        SharedInput& s = sharedInput();
        const std::uint8_t op = s.byte();
        if (op % 8 == 3)
            return false;
        if (!current()->onGetInputReport(data, length, io))
            return false;
        switch (op % 8) {
            case 5: {  // a few bytes changed
                const int n = s.byte() % 8 + 1;
                for (int i = 0; i < n; ++i) {
                    const std::uint8_t at = std::uint8_t(s.byte() % length);
                    data[at] = s.byte();
                }
                break;
            }
            case 6:  // another report altogether
                for (std::size_t i = 1; i < length; ++i)
                    data[i] = s.byte();
                break;
            case 7:  // an error-code package in its place
                if (length > 8) {
                    data[1] = 0x5E;
                    data[8] = s.byte();
                }
                break;
            default:
                break;
        }
        return true;
    }

private:
    std::shared_ptr<devsim::Controller> current() {
        std::lock_guard lock(mutex_);
        return controller_;
    }

    const devsim::ControllerConfig config_;
    mutable std::mutex mutex_;
    std::shared_ptr<devsim::Controller> controller_;
};

struct World {
    std::vector<std::shared_ptr<FuzzedController>> controllers;
    std::vector<std::string> paths;
    std::vector<KVTAppDLL::HidManagerClass*> managers;
    // Devices handed to the managers stay open: a manager forgets the one it
    // had when it is given another, and may still be reading from it.
    std::vector<hid_device*> opened;
};

World& world() {
    static World* const w = [] {
        startLibrary({40, 20});
        auto* w = new World;
        for (std::size_t i = 0; i < kShapes.size(); ++i) {
            const Shape& s = kShapes[i];
            // The managers' own controller ids match nothing on the bus, so
            // only the devices this target hands them are theirs.
            HidManagerConfig config{};
            config.vendorId = kVendor;
            config.productId = std::uint16_t(0x10 + i);
            config.usage = 5;
            config.usagePage = 1;
            config.outputReportId = s.outputReportId;
            config.inputReportId = s.inputReportId;
            config.outputReportLength = s.outputLength;
            config.inputReportLength = s.inputLength;
            w->managers.push_back(newManager(config));

            devsim::ControllerConfig c;
            c.vendorId = kVendor + 1;
            c.productId = std::uint16_t(0x20 + i);
            c.usage = 5;
            c.usagePage = 1;
            c.outputReportId = s.outputReportId;
            c.inputReportId = s.inputReportId;
            c.outputReportLength = s.outputLength;
            c.inputReportLength = s.inputLength;
            auto controller = std::make_shared<FuzzedController>(c);
            w->paths.push_back(
                kvtapp::hid::virtualBus().plug(controller->deviceSpec(), controller));
            w->controllers.push_back(controller);
        }
        for (auto* m : w->managers)
            waitFor([&] { return m->initialOpenDone(); });
        return w;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    Input in(data, size);
    const std::uint8_t choice = in.byte();
    const std::size_t c = (choice & 0xF) % kShapes.size();
    const std::size_t m = (choice >> 4) % kShapes.size();
    w.controllers[c]->reset();
    {
        std::lock_guard lock(sharedInput().mutex);
        sharedInput().input = std::make_unique<Input>(data + 1, size > 0 ? size - 1 : 0);
    }
    hid_device* device = hid_open_path(w.paths[c].c_str());
    if (device == nullptr)
        fail("the controller cannot be opened");
    w.opened.push_back(device);
    const bool accepted = w.managers[m]->setHidDevice(device);
    // Slot 1 checks the bound device; one more report read, as a caller
    // polling the controller would do.
    if (w.managers[m]->getHidDevice() != device)
        fail("the bound device was lost");
    std::uint8_t report[256] = {kShapes[m].inputReportId};
    w.managers[m]->readControlReport(report, kShapes[m].inputLength);
    {
        std::lock_guard lock(sharedInput().mutex);
        sharedInput().input.reset();
    }
    // A controller that answers as it should, with matching reports, is
    // accepted.
    if (size <= 1 && c == m && kShapes[m].outputLength >= 20 && kShapes[m].inputLength >= 20 &&
        !accepted)
        fail("a well-behaved controller failed the handshake");
    return 0;
}

// The image set a caller hands to the update library: through the image check
// (slot 3) and the update run's refusal rules (slot 4), and on to simulated
// chips when the run accepts it, with short bounds.
//
// Input: one control byte, one fault byte, then the images. Every image but
// the last takes a 16-bit length first; the last takes the rest. Unless the
// control byte says otherwise, each image gets the manager's chip id in bytes
// 0-1 and a correct MD5 trailer, so most inputs reach the header rules.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devsim/chip.h"
#include "hid/virtual_bus.h"
#include "input.h"
#include "library.h"
#include "manager/image.h"
#include "tervane/md5.h"

namespace {

using namespace tervane::fuzz;
using kvtapp::manager::layoutOf;
using kvtapp::manager::readHeader;

constexpr std::uint16_t kVendor = 0x7A01;
// Chips without a development image: 1 MiB of flash from 0 in 1024-byte blocks.
constexpr std::uint16_t kChipA = 0x1234;
constexpr std::uint16_t kChipB = 0x5678;
// Runs longer than this many blocks end there (the chip goes away), so one
// input costs at most a few hundred milliseconds.
constexpr std::uint32_t kMaxBlocks = 6;

struct World {
    std::shared_ptr<devsim::Chip> chips[2];
    std::string paths[2];
    KVTAppDLL::HidManagerClass* one = nullptr;  // chip A
    KVTAppDLL::HidManagerClass* two = nullptr;  // chips A and B

    // A new chip (its record of what it received starts empty) in place of
    // chip i.
    void plugNew(int i) {
        static constexpr std::uint16_t ids[2] = {kChipA, kChipB};
        if (!paths[i].empty())
            kvtapp::hid::virtualBus().unplug(paths[i]);
        chips[i] = std::make_shared<devsim::Chip>(
            devsim::chipConfigFor(kVendor, std::uint16_t(i + 1), ids[i]));
        paths[i] = kvtapp::hid::virtualBus().plug(chips[i]->deviceSpec(), chips[i]);
    }
};

World& world() {
    static World* const w = [] {
        startLibrary({60, 50});
        auto* w = new World;
        HidManagerConfig config{};
        config.icTable[0] = {kVendor, 1, kChipA};
        w->one = newManager(config);
        config.icTable[1] = {kVendor, 2, kChipB};
        w->two = newManager(config);
        waitFor([&] { return w->one->initialOpenDone() && w->two->initialOpenDone(); });
        w->plugNew(0);
        w->plugNew(1);
        return w;
    }();
    return *w;
}

// Commands other than the device-information request, and data chunks: what
// a run sends once it has accepted the set.
std::size_t sentToFlash(const devsim::Chip& chip) {
    std::size_t n = 0;
    for (const devsim::Received& r : chip.received())
        n += r.kind != devsim::Received::Kind::kCommand || r.command != 0xE1 ? 1 : 0;
    return n;
}

devsim::Fault faultFrom(std::uint8_t code, std::uint32_t block) {
    static constexpr devsim::FaultPoint points[] = {
        devsim::FaultPoint::kChecksum,    devsim::FaultPoint::kUnplug, devsim::FaultPoint::kHang,
        devsim::FaultPoint::kVerifyWrite, devsim::FaultPoint::kNoInfo, devsim::FaultPoint::kFinish,
        devsim::FaultPoint::kBegin};
    return {points[code % std::size(points)], block};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    Input in(data, size);
    const std::uint8_t control = in.byte();
    const std::uint8_t faultByte = in.byte();
    KVTAppDLL::HidManagerClass* manager = (control & 1) ? w.two : w.one;
    const bool keepChipId = control & 2;
    const bool keepTrailer = control & 4;
    const int icCount = manager->icCount();

    std::vector<std::vector<std::uint8_t>> images(static_cast<std::size_t>(icCount));
    for (int k = 0; k < icCount; ++k)
        images[k] = k + 1 < icCount ? in.bytes(in.u16()) : in.rest();
    for (int k = 0; k < icCount; ++k) {
        auto& image = images[k];
        if (!keepChipId && image.size() >= 2) {
            const std::uint16_t id = manager->config().icTable[k].chipId;
            image[0] = std::uint8_t(id);
            image[1] = std::uint8_t(id >> 8);
        }
        if (!keepTrailer && image.size() >= 16) {
            const tervane::Md5Digest digest = tervane::md5(image.data(), image.size() - 16);
            std::memcpy(image.data() + image.size() - 16, digest.data(), 16);
        }
    }

    // Each chip: the fault the input asks for (bit 7 set), and an unplug
    // after kMaxBlocks blocks.
    for (const auto& chip : w.chips) {
        std::vector<devsim::Fault> faults;
        if (faultByte & 0x80)
            faults.push_back(faultFrom(faultByte & 0x7, (faultByte >> 3) & 0x7));
        faults.push_back({devsim::FaultPoint::kUnplug, kMaxBlocks});
        chip->setFaults(faults);
    }

    std::vector<const unsigned char*> pointers;
    std::vector<std::uint32_t> sizes;
    for (const auto& image : images) {
        pointers.push_back(image.data());
        sizes.push_back(std::uint32_t(image.size()));
    }
    const std::size_t sentBefore = sentToFlash(*w.chips[0]) + sentToFlash(*w.chips[1]);
    const bool checked = manager->checkICsBinData(pointers.data(), sizes.data());
    const UpdateResult_E result = manager->startUpdateDevice(pointers.data(), sizes.data());
    const std::size_t sentAfter = sentToFlash(*w.chips[0]) + sentToFlash(*w.chips[1]);

    if (!checked && result != UPDATE_RESULT_BAD_IMAGE)
        fail("a set the image check refused was not refused by the run");
    if (result == UPDATE_RESULT_BAD_IMAGE && sentAfter != sentBefore)
        fail("a refused set reached a chip");
    if (result == UPDATE_RESULT_BUSY)
        fail("a run reported another run in progress");
    if (result == UPDATE_RESULT_SUCCESS) {
        for (const auto& image : images) {
            if (layoutOf(readHeader(image.data())).blockCount > kMaxBlocks)
                fail("a run longer than the chip allowed succeeded");
        }
    }

    // A run that reached the chips leaves them in any state (rebooted, hung,
    // gone): start every chip afresh for the next input.
    if (result != UPDATE_RESULT_BAD_IMAGE) {
        w.plugNew(0);
        w.plugNew(1);
    }
    return 0;
}

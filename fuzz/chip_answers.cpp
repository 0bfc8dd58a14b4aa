// What update-mode chips answer, as the host's download code reads it: a
// whole update run of two ICs against chips behind the virtual bus whose
// answers the input rewrites. The device-information answer (chip id,
// protocol word), the answers to BEGIN, SETUP, PROGRAM, VERIFY (the
// checksum) and FINISH all pass through the input on their way to the host,
// so both the parsing and the protocols' state machines see them.
//
// Input: one byte choosing the chips' protocol and FINISH answer, then one
// operation byte (and its operands) for each report the host writes, in
// order. When the input runs out the chips answer as they would.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devsim/chip.h"
#include "hid/virtual_bus.h"
#include "input.h"
#include "library.h"
#include "manager/packet_link.h"
#include "tervane/firmware/dev_images.h"
#include "tervane/md5.h"

namespace {

using namespace tervane::fuzz;

constexpr std::uint16_t kVendor = 0x7B01;
constexpr std::uint16_t kChipIds[2] = {0x1234, 0x5678};

// The real chip's side of the bus as the chip sees it, keeping its answers
// for the fuzzed chip to rewrite. The chip stays plugged whatever it asks.
class Capture : public kvtapp::hid::DeviceIo {
public:
    explicit Capture(kvtapp::hid::DeviceIo& io) : io_(io) {}
    void queueInput(std::vector<std::uint8_t> report) override {
        answers.push_back(std::move(report));
    }
    void unplugSoon() override {}
    bool unplugged() const override { return io_.unplugged(); }
    const std::string& path() const override { return io_.path(); }

    std::vector<std::vector<std::uint8_t>> answers;

private:
    kvtapp::hid::DeviceIo& io_;
};

// A simulated chip whose every answer passes through the input first.
class FuzzedChip : public kvtapp::hid::DeviceBehaviour {
public:
    void reset(devsim::ChipConfig config) {
        std::lock_guard lock(mutex_);
        chip_ = std::make_shared<devsim::Chip>(std::move(config));
    }
    kvtapp::hid::VirtualDeviceSpec deviceSpec() const {
        std::lock_guard lock(mutex_);
        return chip_->deviceSpec();
    }

    bool onWrite(const std::uint8_t* data, std::size_t length, kvtapp::hid::DeviceIo& io) override {
        std::shared_ptr<devsim::Chip> chip;
        {
            std::lock_guard lock(mutex_);
            chip = chip_;
        }
        SharedInput& s = sharedInput();
        const std::uint8_t op = s.byte();
        if (op % 8 == 3)
            return false;  // the write fails
        Capture capture(io);
        if (!chip->onWrite(data, length, capture))
            return false;
        for (auto& answer : capture.answers) {
            switch (op % 8) {
                case 4:  // no answer
                    continue;
                case 5: {  // a few bytes changed
                    const int n = s.byte() % 8 + 1;
                    for (int i = 0; i < n; ++i) {
                        const std::uint8_t at = s.byte() % answer.size();
                        answer[at] = s.byte();
                    }
                    break;
                }
                case 6: {  // another answer altogether (possibly short)
                    std::vector<std::uint8_t> other = s.bytes(s.byte() % 66);
                    answer = std::move(other);
                    break;
                }
                case 7:  // the answer twice
                    io.queueInput(answer);
                    break;
                default:
                    break;
            }
            io.queueInput(std::move(answer));
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<devsim::Chip> chip_;
};

struct World {
    KVTAppDLL::HidManagerClass* manager = nullptr;
    std::shared_ptr<FuzzedChip> chips[2];
    std::string paths[2];
    std::vector<std::uint8_t> images[2];
};

devsim::ChipConfig configFor(int i, std::uint16_t protocol, bool allOk) {
    devsim::ChipConfig c =
        devsim::chipConfigFor(kVendor, std::uint16_t(i + 1), kChipIds[i], protocol);
    c.allOk = allOk;
    return c;
}

World& world() {
    static World* const w = [] {
        startLibrary({40, 20});
        auto* w = new World;
        HidManagerConfig config{};
        for (int i = 0; i < 2; ++i)
            config.icTable[i] = {kVendor, std::uint16_t(i + 1), kChipIds[i]};
        w->manager = newManager(config);
        waitFor([&] { return w->manager->initialOpenDone(); });
        // Three blocks, the middle one written last; then two blocks.
        w->images[0] = tervane::firmware::makeDevImage({kChipIds[0], 3, 0});
        w->images[1] = tervane::firmware::makeDevImage({kChipIds[1], 2, 0});
        const std::uint32_t finalOffset = 1024;
        std::memcpy(w->images[0].data() + 20, &finalOffset, 4);
        const tervane::Md5Digest digest =
            tervane::md5(w->images[0].data(), w->images[0].size() - 16);
        std::memcpy(w->images[0].data() + w->images[0].size() - 16, digest.data(), 16);
        for (int i = 0; i < 2; ++i) {
            w->chips[i] = std::make_shared<FuzzedChip>();
            w->chips[i]->reset(configFor(i, devsim::kProtocol2_0, false));
            w->paths[i] = kvtapp::hid::virtualBus().plug(w->chips[i]->deviceSpec(), w->chips[i]);
        }
        // The arrival probes answer as the chips would (no input yet).
        waitFor([&] { return !w->manager->subDevicePath().empty(); });
        return w;
    }();
    return *w;
}

// Answers a case left unread (doubled ones) must not reach the next case.
void drain(const std::string& path) {
    hid_device* device = hid_open_path(path.c_str());
    if (device == nullptr)
        return;
    // The download channel's own read, without waiting.
    unsigned char buffer[65];
    unsigned long read = 0;
    const kvtapp::hid::OsHandle handle = kvtapp::manager::osHandleOf(device);
    while (kvtapp::hid::backend().readFile(handle, buffer, sizeof buffer, &read, 0)) {
    }
    hid_close(device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    Input in(data, size);
    const std::uint8_t mode = in.byte();
    static constexpr std::uint16_t protocols[] = {devsim::kProtocol2_0, devsim::kProtocol1_1,
                                                  devsim::kProtocol1_0};
    const std::uint16_t protocol = protocols[(mode & 0x7F) % 3];
    for (int i = 0; i < 2; ++i) {
        w.chips[i]->reset(configFor(i, protocol, mode & 0x80));
        drain(w.paths[i]);
    }
    {
        std::lock_guard lock(sharedInput().mutex);
        sharedInput().input = std::make_unique<Input>(data + 1, size > 0 ? size - 1 : 0);
    }
    const unsigned char* images[2] = {w.images[0].data(), w.images[1].data()};
    const std::uint32_t sizes[2] = {std::uint32_t(w.images[0].size()),
                                    std::uint32_t(w.images[1].size())};
    const UpdateResult_E result = w.manager->startUpdateDevice(images, sizes);
    if (result == UPDATE_RESULT_BAD_IMAGE || result == UPDATE_RESULT_BUSY)
        fail("a good image set was refused");
    {
        std::lock_guard lock(sharedInput().mutex);
        sharedInput().input.reset();
    }
    return 0;
}

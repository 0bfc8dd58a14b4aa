// The fault soak: many update runs against simulated controllers, each with
// one fault at a random point, the device power-cycled after it (replug), and
// a second run after a failure. The chips show up all at once, or one after
// the other as each finishes (sequential), drawn per run. It checks the
// promise users care about most:
//   (a) a run that reports success left every chip holding its image;
//   (b) after a failed run no chip with a broken image boots (leaves update
//       mode);
//   (c) the run after the power cycle completes;
//   (d) every run ends within its bound.
// Last line: "fault soak: R runs, F failed as injected, C recovered, W wrong
// flashes". Exit code 0 when W is 0, C equals F and no run overran.
//
//   fault_soak [--runs N] [--seed S]
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "catalog.h"
#include "devsim/faults.h"
#include "devsim/scenario_text.h"
#include "devsim/simulator.h"
#include "hid/backend.h"
#include "kvtapp/manager.h"
#include "manager/hid_manager.h"
#include "manager/timing.h"
#include "tervane/firmware/dev_chips.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace catalog = tervane::firmware;

// The device is away this long after a fault.
constexpr int kReplugMs = 20;
// Bounds of one startUpdateDevice, and of the wait for a power cycle.
constexpr auto kRunBound = std::chrono::seconds(30);
constexpr auto kPowerCycleBound = std::chrono::seconds(10);

constexpr std::array<std::uint16_t, 3> kProtocols = {0x0235, 0x0101, 0x0100};
constexpr std::array<devsim::FaultPoint, 10> kPoints = {
    devsim::FaultPoint::kNoInfo,   devsim::FaultPoint::kBegin,   devsim::FaultPoint::kChunk,
    devsim::FaultPoint::kSetup,    devsim::FaultPoint::kProgram, devsim::FaultPoint::kVerifyWrite,
    devsim::FaultPoint::kChecksum, devsim::FaultPoint::kUnplug,  devsim::FaultPoint::kHang,
    devsim::FaultPoint::kFinish,
};

void KVTAPP_CALL onEvent(KVTHidManager*, int, void*, int) {}

struct Options {
    int runs = 200;
    std::uint64_t seed = 1;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--runs" || arg == "--seed") && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0' || (arg == "--runs" && value == 0)) {
                std::fprintf(stderr, "fault_soak: bad value for %s\n", arg.c_str());
                std::exit(2);
            }
            if (arg == "--runs")
                o.runs = int(value);
            else
                o.seed = value;
        } else {
            std::fprintf(stderr, "usage: fault_soak [--runs N] [--seed S]\n");
            std::exit(2);
        }
    }
    return o;
}

// One manager per variant, as the updater makes them; made once, since
// managers live as long as the process.
KVTAppDLL::HidManagerClass* managerFor(const catalog::Variant& v) {
    static std::array<KVTAppDLL::HidManagerClass*, catalog::kVariantCount> managers{};
    if (!managers[std::size_t(v.index)]) {
        const catalog::HidManagerConfig bytes = catalog::buildHidManagerConfig(v);
        HidManagerConfig config{};
        static_assert(sizeof config == catalog::kHidManagerConfigSize);
        std::memcpy(&config, bytes.data(), bytes.size());
        managers[std::size_t(v.index)] =
            static_cast<KVTAppDLL::HidManagerClass*>(NewHidManager(nullptr, &onEvent, &config));
    }
    return managers[std::size_t(v.index)];
}

struct Attempt {
    UpdateResult_E result;
    bool overran;
};

Attempt flash(KVTAppDLL::HidManagerClass* manager, const catalog::Variant& v) {
    std::vector<std::span<const std::uint8_t>> buffers;
    for (const catalog::FirmwareImage& image : catalog::imagesOf(v))
        buffers.push_back(image.bytes);
    const catalog::ImageTable table = catalog::buildImageTable(buffers);
    const auto start = Clock::now();
    const UpdateResult_E result =
        manager->startUpdateDevice(table.images.data(), table.sizes.data());
    return {result, Clock::now() - start > kRunBound};
}

// The image's data as the chip must hold it, at the image's base address.
bool holdsImage(const devsim::Chip& chip) {
    const catalog::FirmwareImage* image = catalog::findImage(chip.chipId());
    const catalog::DevChip* dev = catalog::findDevChip(chip.chipId());
    if (!image || !dev)
        return false;
    const std::size_t dataSize = std::size_t(dev->blockCount) * catalog::kDevBlockSize;
    const std::size_t start = 64 + 4 * std::size_t(dev->blockCount);
    const auto flash = chip.readFlash(dev->baseAddress, dataSize);
    return std::memcmp(flash.data(), image->bytes.data() + start, dataSize) == 0;
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Tally {
    int runs = 0;
    int failed = 0;
    int recovered = 0;
    int wrong = 0;
    int overruns = 0;
};

void soakOnce(int run, std::mt19937_64& random, Tally& tally) {
    const auto variants = catalog::variants();
    const catalog::Variant& v = variants[random() % variants.size()];
    const std::size_t faultChip = random() % v.chips.size();
    const devsim::FaultPoint point = kPoints[random() % kPoints.size()];
    const std::uint32_t blocks = catalog::findDevChip(v.chips[faultChip].chipId)->blockCount;
    // Block k starts after k verified blocks: 0 .. N-1 reach every block of
    // the image; no-info also reaches the query after the last one (N).
    const std::uint32_t block =
        std::uint32_t(random() % (point == devsim::FaultPoint::kNoInfo ? blocks + 1 : blocks));

    std::string text;
    for (std::size_t k = 0; k < v.chips.size(); ++k) {
        const catalog::IcEntry& chip = v.chips[k];
        std::uint16_t protocol = kProtocols[random() % kProtocols.size()];
        if (k == faultChip && point == devsim::FaultPoint::kBegin)
            protocol = 0x0235;  // the older protocols have no BLOCK BEGIN
        char token[32];
        std::snprintf(token, sizeof token, "%s%04x:%04x:%04x@%04x", text.empty() ? "" : " ",
                      unsigned(chip.vendorId), unsigned(chip.productId), unsigned(chip.chipId),
                      unsigned(protocol));
        text += token;
    }
    char fault[64];
    std::snprintf(fault, sizeof fault, ";fault=%04x:%s", unsigned(v.chips[faultChip].chipId),
                  std::string(devsim::faultPointName(point)).c_str());
    // Appended piece by piece: mingw's g++ warns (-Wrestrict, falsely) of
    // a literal added to a temporary string.
    const bool sequential = random() % 2 == 0;
    text += sequential ? ";plug=0;sequential;replug=" : ";plug=0;replug=";
    text += std::to_string(kReplugMs);
    text += fault;
    if (point != devsim::FaultPoint::kFinish) {
        text += ':';
        text += std::to_string(block);
    }
    const devsim::ParsedScenario parsed = devsim::parseScenario(text);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "fault_soak: scenario %s: %s\n", text.c_str(), parsed.error.c_str());
        std::exit(2);
    }

    KVTAppDLL::HidManagerClass* manager = managerFor(v);
    devsim::Simulator sim(kvtapp::hid::virtualBus());
    sim.start(parsed.scenario);
    const auto chips = sim.chips();

    std::string outcome;
    const Attempt first = flash(manager, v);
    tally.overruns += first.overran ? 1 : 0;
    bool wrong = false;
    if (first.result == UPDATE_RESULT_SUCCESS) {
        outcome = "COMPLETE";
        for (const auto& chip : chips)
            wrong = wrong || !holdsImage(*chip);  // (a)
    } else {
        ++tally.failed;
        outcome = "FAILED ";
        outcome += std::to_string(int(first.result));
        if (!waitFor([&] { return sim.powerOns() >= 1; }, kPowerCycleBound)) {
            outcome += ", no power cycle";
        } else {
            // (b): a chip that boots holds its image; every other one is in
            // update mode, the first of them on the bus.
            for (const auto& chip : chips)
                wrong = wrong || (chip->imageComplete() && !holdsImage(*chip));
            const Attempt second = flash(manager, v);
            tally.overruns += second.overran ? 1 : 0;
            if (second.result == UPDATE_RESULT_SUCCESS) {
                bool all = true;
                for (const auto& chip : chips)
                    all = all && holdsImage(*chip);  // (a) for the second run
                wrong = wrong || !all;
                ++tally.recovered;  // (c)
                outcome += ", then COMPLETE";
            } else {
                outcome += ", then FAILED ";
                outcome += std::to_string(int(second.result));
            }
        }
    }
    tally.wrong += wrong ? 1 : 0;
    ++tally.runs;
    std::printf("run %d: %s%s chip %04x %s:%u -> %s%s%s\n", run, std::string(v.identifier).c_str(),
                sequential ? " (sequential)" : "", unsigned(v.chips[faultChip].chipId),
                std::string(devsim::faultPointName(point)).c_str(), block, outcome.c_str(),
                wrong ? ", WRONG FLASH" : "", first.overran ? ", OVERRAN" : "");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    kvtapp::hid::selectVirtualBusForTests();
    // Test bounds: a hung chip is given up after 1 s rather than the
    // product's 30 s, so a soak of hundreds of runs stays short.
    auto& t = kvtapp::manager::timings();
    t.downloadIoTimeoutMs = 1000;
    t.deviceInfoTimeoutMs = 200;
    t.endOfRunPauseMs = 0;
    for (const catalog::Variant& v : catalog::variants()) {
        auto* m = managerFor(v);
        waitFor([&] { return m->initialOpenDone(); }, std::chrono::seconds(10));
    }

    std::printf("fault soak: %d runs, seed %llu\n", options.runs,
                static_cast<unsigned long long>(options.seed));
    std::mt19937_64 random(options.seed);
    Tally tally;
    for (int run = 1; run <= options.runs; ++run)
        soakOnce(run, random, tally);
    if (tally.overruns > 0)
        std::printf("%d update runs overran their bound of %lld s\n", tally.overruns,
                    static_cast<long long>(kRunBound.count()));
    std::printf("fault soak: %d runs, %d failed as injected, %d recovered, %d wrong flashes\n",
                tally.runs, tally.failed, tally.recovered, tally.wrong);
    const bool ok = tally.wrong == 0 && tally.recovered == tally.failed && tally.overruns == 0;
    return ok ? 0 : 1;
}

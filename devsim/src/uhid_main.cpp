// devsim-uhid: plugs a scenario's simulated chips into the kernel through
// /dev/uhid and keeps them answering until every chip holds its whole image
// and has rebooted, or the time is up; then one line per chip on standard
// output, as devsim-umockdev writes them ("devsim-uhid: chip 03b0 whole",
// "untouched", "partial").
//   devsim-uhid SCENARIO [SECONDS]     (SCENARIO as KVTAPP_SIMULATE takes it)
// Exit codes: 0 every chip whole, 1 time up, 2 bad arguments, 77 no uhid.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "devsim/scenario_text.h"
#include "devsim/simulator.h"
#include "devsim/uhid_bus.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: devsim-uhid SCENARIO [SECONDS]\n");
        return 2;
    }
    const devsim::ParsedScenario parsed = devsim::parseScenario(argv[1]);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "devsim-uhid: %s\n", parsed.error.c_str());
        return 2;
    }
    const double seconds = argc == 3 ? std::atof(argv[2]) : 120;
    auto bus = devsim::openUhidBus();
    if (!bus) {
        std::fprintf(stderr, "devsim-uhid: /dev/uhid cannot be opened for reading and writing\n");
        return 77;
    }
    int exitCode = 1;
    {
        devsim::Simulator simulator(*bus);
        simulator.start(parsed.scenario);
        std::printf("devsim-uhid: %zu chips\n", simulator.chips().size());
        std::fflush(stdout);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
        while (std::chrono::steady_clock::now() < deadline) {
            bool all = true;
            for (const auto& chip : simulator.chips())
                all = all && chip->imageComplete() && chip->rebooted();
            if (all) {
                // Long enough for the host to read the last chip's answer
                // to FINISH before the devices go.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                exitCode = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (const auto& chip : simulator.chips())
            std::printf("devsim-uhid: chip %04x %s\n", unsigned(chip->chipId()),
                        devsim::flashState(*chip));
    }
    return exitCode;
}

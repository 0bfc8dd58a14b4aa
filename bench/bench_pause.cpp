// The length of the update library's 1 ms pause (the one between each
// command and its answer), measured three ways in one process:
//   before  the process as it starts (on Windows: the default timer tick);
//   run     inside the scope an update run holds (PreciseTimerScope);
//   after   once that scope has ended, which must give the default back.
// Each figure is the mean of many pauses and its ratio to the 1 ms asked
// for; the run figure against the before figure is what a run gains. With
// the xbox_blue variant's ~1,770 pauses per run, the excess over 1 ms times
// that count is what the pauses add to a run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "manager/platform.h"
#include "manager/timing.h"

namespace {

constexpr int kPauses = 400;
constexpr int kPausesPerRun = 1770;  // xbox_blue: one per command exchange

struct Figure {
    double meanMs;
    double medianMs;
    double maxMs;
};

Figure measure() {
    using Clock = std::chrono::steady_clock;
    std::vector<double> lengths;
    lengths.reserve(kPauses);
    kvtapp::manager::sleepMs(1);  // line up with the timer before counting
    for (int i = 0; i < kPauses; ++i) {
        const auto start = Clock::now();
        kvtapp::manager::sleepMs(1);
        lengths.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    double sum = 0;
    for (double ms : lengths)
        sum += ms;
    std::sort(lengths.begin(), lengths.end());
    return {sum / kPauses, lengths[kPauses / 2], lengths.back()};
}

void report(const char* name, const Figure& f) {
    std::printf(
        "%-7s mean %7.3f ms (x%.2f of 1 ms), median %7.3f ms, max %7.3f ms; "
        "%5.1f s added to a %d-pause run\n",
        name, f.meanMs, f.meanMs, f.medianMs, f.maxMs, (f.meanMs - 1.0) * kPausesPerRun / 1000.0,
        kPausesPerRun);
}

}  // namespace

int main() {
    std::printf("the library's 1 ms pause, %d pauses each\n", kPauses);
    const Figure before = measure();
    Figure run{};
    {
        const kvtapp::manager::PreciseTimerScope scope;
        run = measure();
    }
    const Figure after = measure();
    report("before", before);
    report("run", run);
    report("after", after);
    std::printf("run / before: %.3f\n", run.meanMs / before.meanMs);
    return 0;
}

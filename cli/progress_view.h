// An update's progress as the terminal shows it: a bar redrawn in place on a
// terminal, a plain line every ten percent otherwise (logs and pipes get no
// control characters).
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "terminal_shell.h"

namespace tervane::flash {

struct ProgressFigures {
    double percent = 0;
    double blocksPerSecond = 0;
    std::optional<double> secondsLeft;  // unknown until a block is done
};

// From the percent the library reports, the variant's block count and the
// time since the run started.
ProgressFigures progressFigures(double percent, int totalBlocks, double elapsedSeconds);

// "[##########----------]  50.00%  240 blocks/s  0:02 left", `width` cells
// of bar.
std::string formatBar(const ProgressFigures& figures, int width);
// "progress 50.00%, 240 blocks/s, 0:02 left"
std::string formatPlainLine(const ProgressFigures& figures);
// "1:05"; hours roll into minutes.
std::string formatDuration(double seconds);

class ProgressView {
public:
    ProgressView(std::FILE* out, bool terminal, int totalBlocks)
        : out_(out), terminal_(terminal), totalBlocks_(totalBlocks) {}

    void start(Clock::time_point at);
    // From any thread.
    void update(double percent, Clock::time_point at);
    // Ends the bar's line; later updates are ignored.
    void end();

private:
    std::FILE* const out_;
    const bool terminal_;
    const int totalBlocks_;
    std::mutex mutex_;
    std::optional<Clock::time_point> startedAt_;
    Clock::time_point drawnAt_{};
    int nextStep_ = 0;  // plain lines: the next multiple of ten to report
    bool drawn_ = false;
    bool ended_ = false;
};

}  // namespace tervane::flash

#include "progress_view.h"

#include <algorithm>
#include <cmath>

namespace tervane::flash {

ProgressFigures progressFigures(double percent, int totalBlocks, double elapsedSeconds) {
    ProgressFigures f;
    f.percent = std::clamp(percent, 0.0, 100.0);
    const double done = f.percent / 100.0 * totalBlocks;
    if (elapsedSeconds > 0 && done > 0) {
        f.blocksPerSecond = done / elapsedSeconds;
        f.secondsLeft = (totalBlocks - done) / f.blocksPerSecond;
    }
    return f;
}

std::string formatDuration(double seconds) {
    const long total = std::lround(std::max(0.0, seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

namespace {

std::string rateAndTimeLeft(const ProgressFigures& f, const char* separator) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.0f blocks/s", f.blocksPerSecond);
    std::string text = rate;
    text += separator;
    text += f.secondsLeft ? formatDuration(*f.secondsLeft) + " left" : std::string("-:-- left");
    return text;
}

}  // namespace

std::string formatBar(const ProgressFigures& f, int width) {
    const int filled = std::clamp(static_cast<int>(f.percent / 100.0 * width), 0, width);
    std::string text = "[";
    text.append(filled, '#');
    text.append(width - filled, '-');
    char percent[16];
    std::snprintf(percent, sizeof percent, "] %6.2f%%  ", f.percent);
    text += percent;
    text += rateAndTimeLeft(f, "  ");
    return text;
}

std::string formatPlainLine(const ProgressFigures& f) {
    char percent[32];
    std::snprintf(percent, sizeof percent, "progress %.2f%%, ", f.percent);
    return percent + rateAndTimeLeft(f, ", ");
}

void ProgressView::start(Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    startedAt_ = at;
}

void ProgressView::update(double percent, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_)
        return;
    if (!startedAt_)
        startedAt_ = at;
    const double elapsed = std::chrono::duration<double>(at - *startedAt_).count();
    const ProgressFigures f = progressFigures(percent, totalBlocks_, elapsed);
    if (terminal_) {
        // The library reports every block; a redraw every 50 ms is enough
        // for the eye and keeps a slow terminal from holding the run back.
        if (drawn_ && f.percent < 100.0 && at - drawnAt_ < std::chrono::milliseconds(50))
            return;
        // Trailing spaces wipe what a longer earlier line left behind.
        std::fprintf(out_, "\r%s   ", formatBar(f, 30).c_str());
        std::fflush(out_);
        drawnAt_ = at;
        drawn_ = true;
        return;
    }
    if (f.percent + 1e-9 < nextStep_)
        return;
    std::fprintf(out_, "%s\n", formatPlainLine(f).c_str());
    std::fflush(out_);
    nextStep_ = static_cast<int>(f.percent / 10.0) * 10 + 10;
}

void ProgressView::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_)
        return;
    ended_ = true;
    if (terminal_ && drawn_) {
        std::fputc('\n', out_);
        std::fflush(out_);
    }
}

}  // namespace tervane::flash

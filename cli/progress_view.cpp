/*
 * Turns a percentage and the block counts of a run's chips into progress output: a redrawn bar on
 * a terminal, JSON objects, or plain lines. Each update derives rate, time left and current chip
 * from the percentage, then decides whether a new output is due. The view's mutex covers its
 * drawing state, so a message from another thread lands between two redraws and not inside one.
 * printLine goes through the view last given to showProgress, or straight to the stream when there
 * is none. Once end has run, updates are ignored.
 */
#include "progress_view.h"

#include <algorithm>
#include <cmath>

#include "json_lines.h"
#include "platform.h"

namespace tervane::flash {

// A negative firstChip counts from chip 0; one past the last chip gives 0.
int runBlocks(const std::vector<int>& chipBlocks, int firstChip) {
    int total = 0;
    for (std::size_t k = std::max(firstChip, 0); k < chipBlocks.size(); ++k)
        total += chipBlocks[k];
    return total;
}

// Finds the chip by turning the percentage back into a block count and walking the chips' running
// ends. With chips of 100 and 50 blocks, 66% is block 99, which equals the first end (100 - 1), so
// chip 0 is done and waiting; block 100 already belongs to chip 1.
ChipStep chipStep(const std::vector<int>& chipBlocks, int firstChip, double percent) {
    ChipStep step;
    step.chips = static_cast<int>(chipBlocks.size());
    // The inner max keeps the upper bound at 0 for an empty list, since clamp needs low <= high.
    const int first = std::clamp(firstChip, 0, std::max(step.chips - 1, 0));
    step.chip = first;
    const long written = std::lround(percent / 100.0 * runBlocks(chipBlocks, first));
    long end = 0;
    for (int k = first; k < step.chips; ++k) {
        step.chip = k;
        end += std::max(chipBlocks[k] - 1, 0);
        // The last chip returns here whatever the count, so it never reports a wait for a next
        // one.
        if (k + 1 == step.chips || written < end)
            return step;
        if (written == end) {
            step.waitingForNext = true;
            return step;
        }
    }
    return step;
}

ProgressFigures progressFigures(double percent, int totalBlocks, double elapsedSeconds) {
    ProgressFigures f;
    f.percent = std::clamp(percent, 0.0, 100.0);
    const double done = f.percent / 100.0 * totalBlocks;
    // No estimate without both time and blocks: dividing by either zero is avoided and secondsLeft
    // stays empty. 50 of 200 blocks in 10 s give 5 blocks/s and 30 s left.
    if (elapsedSeconds > 0 && done > 0) {
        f.blocksPerSecond = done / elapsedSeconds;
        f.secondsLeft = (totalBlocks - done) / f.blocksPerSecond;
    }
    return f;
}

std::string formatDuration(double seconds) {
    // Rounded before the split, so 119.7 becomes 2:00 and not 1:60. Minutes run on past an hour:
    // 3600 gives 60:00.
    const long total = std::lround(std::max(0.0, seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

namespace {

std::string rateText(const ProgressFigures& f) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.0f blocks/s", f.blocksPerSecond);
    return rate;
}

std::string timeLeftText(const ProgressFigures& f) {
    return f.secondsLeft ? formatDuration(*f.secondsLeft) + " left" : std::string("-:-- left");
}

std::string joined(const std::vector<std::string>& fields) {
    std::string text;
    for (const std::string& field : fields) {
        if (field.empty())
            continue;
        if (!text.empty())
            text += "  ";
        text += field;
    }
    return text;
}

constexpr int kFullBar = 30;
constexpr int kNarrowestBar = 10;

}  // namespace

std::string formatBar(const ProgressFigures& f, const ChipStep& step, int columns,
                      std::string_view ending) {
    char percentText[16];
    std::snprintf(percentText, sizeof percentText, "%6.2f%%", f.percent);
    std::string chip, tail = timeLeftText(f), rate = rateText(f);
    if (step.chips > 1) {
        chip = "chip " + std::to_string(step.chip + 1) + "/" + std::to_string(step.chips);
        if (step.waitingForNext) {
            chip += " done";
            tail = "waiting for the next chip";
            rate.clear();
        }
    }
    if (!ending.empty()) {
        tail = ending;
        rate.clear();
    }
    // The last cell stays free, so a full line does not wrap the terminal.
    const int room = columns - 1;
    // Richest first; each later one leaves out the least useful field.
    const std::vector<std::vector<std::string>> layouts = {
        {percentText, chip, rate, tail}, {percentText, chip, tail}, {percentText, tail}};
    for (const auto& layout : layouts) {
        const std::string text = joined(layout);
        // The 3 is for the brackets and the space. In 40 columns, 31 characters of text would
        // leave a bar of 5, so the rate goes; the remaining 18 leave a bar of 18.
        const int bar = std::min(kFullBar, room - static_cast<int>(text.size()) - 3);
        if (bar < kNarrowestBar)
            continue;
        const int filled = std::clamp(static_cast<int>(f.percent / 100.0 * bar), 0, bar);
        return "[" + std::string(filled, '#') + std::string(bar - filled, '-') + "] " + text;
    }
    // No room for a bar: the fields alone, without the bar's alignment.
    for (const auto& layout : layouts) {
        std::string text = joined(layout);
        text.erase(0, text.find_first_not_of(' '));
        if (static_cast<int>(text.size()) <= room)
            return text;
    }
    // Last resort: the percentage alone, cut to the room there is, down to nothing.
    std::string text = percentText;
    text.erase(0, text.find_first_not_of(' '));
    return text.substr(0, std::max(room, 0));
}

std::string formatPlainLine(const ProgressFigures& f) {
    char percent[32];
    std::snprintf(percent, sizeof percent, "progress %.2f%%, ", f.percent);
    return percent + rateText(f) + ", " + timeLeftText(f);
}

namespace {

// To `parts` per unit: divided, not multiplied by a fraction, so 0.7 comes
// out as 0.7 (the double nearest it), not 0.7000000000000001.
double rounded(double value, double parts) {
    return std::round(value * parts) / parts;
}

}  // namespace

// The chip is counted from one here, and secondsLeft is null while there is no estimate.
nlohmann::json progressObject(const ProgressFigures& f, const ChipStep& step) {
    return {{"type", "progress"},
            {"percent", rounded(f.percent, 100)},
            {"chip", step.chip + 1},
            {"chips", step.chips},
            {"blocksPerSecond", rounded(f.blocksPerSecond, 10)},
            {"secondsLeft",
             f.secondsLeft ? nlohmann::json(rounded(*f.secondsLeft, 10)) : nlohmann::json()},
            {"waitingForNextChip", step.waitingForNext}};
}

void ProgressView::start(Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    startedAt_ = at;
}

// Call with mutex_ held. After the first failed write the view stays silent, so a reader that has
// gone costs no further attempts.
void ProgressView::write(const std::string& text) {
    if (closed_)
        return;
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
    closed_ = std::ferror(out_) != 0;
}

// Call with mutex_ held. The carriage return overwrites the line in place, and the width is asked
// for again on each draw.
void ProgressView::draw(std::string_view ending) {
    const int columns = columns_();
    std::string line = formatBar(figures_, step_, columns, ending);
    // Spaces to the last free cell wipe what a longer line left behind.
    line.resize(std::max<std::size_t>(line.size(), std::max(columns - 1, 0)), ' ');
    write("\r" + line);
    drawn_ = everDrawn_ = true;
}

void ProgressView::update(double percent, Clock::time_point at, int firstChip) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_)
        return;
    // Without an earlier start(), the first report starts the clock and so shows no rate yet.
    if (!startedAt_)
        startedAt_ = at;
    const double elapsed = std::chrono::duration<double>(at - *startedAt_).count();
    const ProgressFigures f = progressFigures(percent, runBlocks(chipBlocks_, firstChip), elapsed);
    const ChipStep step = chipStep(chipBlocks_, firstChip, f.percent);
    if (terminal_) {
        // The library reports every block; a redraw every 50 ms is enough
        // for the eye and keeps a slow terminal from holding the run back.
        // The wait for the next chip is always shown: nothing follows it
        // for a while.
        if (drawn_ && f.percent < 100.0 && !step.waitingForNext &&
            at - drawnAt_ < std::chrono::milliseconds(50))
            return;
        // Kept only when drawn, so end() repeats the last bar shown, not a report skipped above.
        figures_ = f;
        step_ = step;
        draw({});
        drawnAt_ = at;
        return;
    }
    // Reports can repeat while a chip waits; remembering its number announces each wait once.
    const bool waitShown = step.waitingForNext && waitingShown_ != step.chip;
    if (waitShown)
        waitingShown_ = step.chip;
    if (style_ == ProgressStyle::json) {
        if (!waitShown && f.percent + 1e-9 < nextStep_)
            return;
        printJsonLine(progressObject(f, step));
        // The next whole percent: after 42.3 the next line is due at 43.
        nextStep_ = static_cast<int>(f.percent) + 1;
        return;
    }
    if (waitShown) {
        write("chip " + std::to_string(step.chip + 1) + " of " + std::to_string(step.chips) +
              " done, waiting for the next chip\n");
    }
    if (f.percent + 1e-9 < nextStep_)
        return;
    write(formatPlainLine(f) + "\n");
    // The next multiple of ten: after 47.2 it is 50, and a jump over several steps prints one
    // line.
    nextStep_ = static_cast<int>(f.percent / 10.0) * 10 + 10;
}

void ProgressView::note(std::FILE* stream, std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool onBarsTerminal = stream == out_ || platform::isTerminal(stream);
    // Ends the bar's line so the message starts on its own. Clearing drawn_ lets the next update
    // redraw at once, without the 50 ms pause.
    if (terminal_ && drawn_ && !ended_ && onBarsTerminal) {
        write("\n");
        drawn_ = false;
    }
    if (stream == out_) {
        write(std::string(line) + "\n");
    } else {
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }
}

// True only when a final bar was printed, so false for JSON, plain lines, a bar never drawn or a
// second call.
bool ProgressView::end(std::string_view ending) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_)
        return false;
    ended_ = true;
    // Below any note that ended the bar's line, the bar comes back for it.
    if (!terminal_ || !everDrawn_)
        return false;
    draw(ending);
    write("\n");
    return true;
}

namespace {

std::mutex g_shownMutex;
std::shared_ptr<ProgressView> g_shown;

}  // namespace

void showProgress(std::shared_ptr<ProgressView> view) {
    std::lock_guard<std::mutex> lock(g_shownMutex);
    g_shown = std::move(view);
}

// Returns a shared copy, so the view outlives a concurrent showProgress() and g_shownMutex is not
// held while the view writes.
std::shared_ptr<ProgressView> shownProgress() {
    std::lock_guard<std::mutex> lock(g_shownMutex);
    return g_shown;
}

// Adds the line end itself, so pass the line without one.
void printLine(std::FILE* stream, std::string_view line) {
    if (const std::shared_ptr<ProgressView> view = shownProgress()) {
        view->note(stream, line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace tervane::flash

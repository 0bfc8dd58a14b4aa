// An update's progress as the terminal shows it: a bar redrawn in place on a
// terminal, fitted to its width, or a plain line every ten percent otherwise
// (logs and pipes get no control characters), or with --json a progress
// object for every whole percent.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal_shell.h"

namespace tervane::flash {

// Where a run stands among the variant's chips.
struct ChipStep {
    int chip = 0;                 // the chip being written, 0-based
    int chips = 0;                // the variant's chip count
    bool waitingForNext = false;  // its blocks are written; the next chip is awaited
};

// The library reports (blocks written in this run) / (blocks of the chips
// it updates, from the first it found on) as a percent, one block short of
// each chip's count (its final block goes out uncounted, after the others).
// chipBlocks: the variant's block counts per chip; firstChip: the chip the
// run began with.
ChipStep chipStep(const std::vector<int>& chipBlocks, int firstChip, double percent);

// The blocks a run beginning at firstChip writes.
int runBlocks(const std::vector<int>& chipBlocks, int firstChip);

struct ProgressFigures {
    double percent = 0;
    double blocksPerSecond = 0;
    std::optional<double> secondsLeft;  // unknown until a block is done
};

// From the percent the library reports, the run's block count and the time
// since the run started.
ProgressFigures progressFigures(double percent, int totalBlocks, double elapsedSeconds);

// One redraw of the bar in at most columns - 1 cells (the last cell stays
// free so no terminal wraps the line): "[#####-----]  50.00%  chip 2/3
// 50 blocks/s  0:02 left", or "... chip 1/3 done, waiting for the next chip".
// ending: how the run ended ("failed"), in place of the rate and the time
// left, for the last frame. A narrow terminal gets a narrower bar (at least
// 10 cells), then fewer fields, then no bar.
std::string formatBar(const ProgressFigures& figures, const ChipStep& step, int columns,
                      std::string_view ending = {});
// "progress 50.00%, 50 blocks/s, 0:02 left"
std::string formatPlainLine(const ProgressFigures& figures);
// "1:05"; hours roll into minutes.
std::string formatDuration(double seconds);

// {"type":"progress","percent":50,"chip":2,"chips":3,"blocksPerSecond":50,
// "secondsLeft":2,"waitingForNextChip":false}: chip 1-based, secondsLeft
// null until a block is done.
nlohmann::json progressObject(const ProgressFigures& figures, const ChipStep& step);

enum class ProgressStyle {
    bar,    // redrawn in place on a terminal
    lines,  // a line every ten percent
    json,   // a JSON line every whole percent (json_lines.h)
};

class ProgressView {
public:
    // columns: the terminal's width, asked at every redraw (it may change).
    ProgressView(std::FILE* out, ProgressStyle style, std::vector<int> chipBlocks,
                 std::function<int()> columns)
        : out_(out),
          style_(style),
          terminal_(style == ProgressStyle::bar),
          chipBlocks_(std::move(chipBlocks)),
          columns_(std::move(columns)) {}

    void start(Clock::time_point at);
    // From any thread. firstChip: the chip the run began with (-1: unknown,
    // taken as the first).
    void update(double percent, Clock::time_point at, int firstChip);
    // A line of its own on `stream` (the view's own stream, or standard
    // error), with the bar (if any) carrying on below it: a bar on the same
    // terminal gets its line ended first.
    void note(std::FILE* stream, std::string_view line);
    // Ends the bar's line with a last frame saying how the run ended
    // ("complete", "failed"); later updates are ignored. Whether a bar's
    // line was ended.
    bool end(std::string_view ending);

private:
    // Writes to out_; once a write has failed (a pipe whose reader has
    // gone), nothing more is written there.
    void write(const std::string& text);
    void draw(std::string_view ending);

    std::FILE* const out_;
    const ProgressStyle style_;
    const bool terminal_;
    const std::vector<int> chipBlocks_;
    const std::function<int()> columns_;
    std::mutex mutex_;
    std::optional<Clock::time_point> startedAt_;
    ProgressFigures figures_;  // as last drawn
    ChipStep step_;
    Clock::time_point drawnAt_{};
    int nextStep_ = 0;        // lines, json: the next percent to report
    int waitingShown_ = -1;   // lines, json: the chip whose wait was reported
    bool drawn_ = false;      // the bar is on the current line
    bool everDrawn_ = false;  // the bar has been shown
    bool ended_ = false;
    bool closed_ = false;  // out_ took no more
};

// The view of the run under way, if any: every line the program prints
// meanwhile goes through it (printLine), so none starts on the bar's line.
void showProgress(std::shared_ptr<ProgressView> view);
std::shared_ptr<ProgressView> shownProgress();

// line and a line feed on stream, through the view shown, if any.
void printLine(std::FILE* stream, std::string_view line);

}  // namespace tervane::flash

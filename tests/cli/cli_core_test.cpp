/*
 * Checks the logic behind a command-line flash run: which device is meant, how progress is worked
 * out and drawn, what Ctrl-C does, how a failed run is summed up and how service events become
 * device state. Several tests walk a table of inputs and expected results, with a trace that names
 * the failing row. Drawn output goes to a temporary file and is read back as text. Times are
 * passed in as arguments, so a 20-second run takes no real time; the one real wait is the 60 ms
 * timeout in the event test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block_count.h"
#include "catalog.h"
#include "device_choice.h"
#include "events.h"
#include "interrupt.h"
#include "library_log.h"
#include "progress_view.h"
#include "run_outcome.h"
#include "terminal_shell.h"

namespace tervane::flash {
namespace {

using namespace std::chrono_literals;

// Variant indexes, for readable tables.
constexpr int xbox_black = 0, xbox_blue = 1, xbox_green = 2, xbox_dongle_black = 3, ps_black = 5,
              ps_red = 6;

// One row of the table below. In requested and simulated, -1 means that none was given; connected
// holds the variants that claim what is plugged in, which can be several for a single device.
struct ChoiceCase {
    const char* name;
    std::vector<int> connected;
    int requested;
    int simulated;
    int expected;        // -1: refused
    const char* reason;  // a part of the refusal
};

TEST(ChooseVariant, NamesTheDeviceOrRefusesWithAReason) {
    // Chip 0377 at 0351:0001 (an Xbox Black with its first chip done, or all
    // three chips at once) is claimed by xbox_black, xbox_blue and ps_black;
    // a ps_black of its own never gives these reports.
    const std::vector<int> blackReports{xbox_black, xbox_blue, ps_black};
    EXPECT_EQ(claimingVariants({{0x0351, 0x0001, 0x0377}}), blackReports);
    // The extra chip changes nothing: each variant is listed once, in index order, however many of
    // its chips report.
    EXPECT_EQ(claimingVariants({{0x2F24, 0x0001, 0x03B0}, {0x0351, 0x0001, 0x0377}}), blackReports);
    // ps_black drops out because it shares only one chip with these reports, so two candidates
    // remain and not three.
    EXPECT_EQ(possibleVariants(blackReports), (std::vector<int>{xbox_black, xbox_blue}));
    const std::vector<int> twoDevices{xbox_black, ps_red};  // 03B0 and an 03A5 plugged together
    // The rows show what outranks what. A simulated variant settles the device only if it is among
    // those connected; otherwise the reports do. A request can pick between variants the reports
    // fit (xbox_blue with no simulation), but it cannot override a device already identified
    // (xbox_blue with xbox_black simulated). Two devices are refused whatever the request.
    const ChoiceCase cases[] = {
        {"simulated variant decides", blackReports, -1, xbox_black, xbox_black, ""},
        {"single report decides", {ps_red}, -1, -1, ps_red, ""},
        {"single report, simulation silent",
         {xbox_dongle_black},
         -1,
         xbox_black,
         xbox_dongle_black,
         ""},
        {"overlap without a hint is not guessed", blackReports, -1, -1, -1,
         "can be xbox_black or xbox_blue"},
        {"request of the identified device", blackReports, xbox_black, xbox_black, xbox_black, ""},
        {"request of the same kind, another variant", blackReports, xbox_blue, xbox_black, -1,
         "--variant xbox_blue is not the device found, which is xbox_black (Xbox Controller "
         "Black, xbox)"},
        {"request of another kind, not reporting", blackReports, ps_red, xbox_black, -1,
         "--variant ps_red is of kind ps, but the device found is xbox_black"},
        {"request of another kind, reporting", blackReports, ps_black, xbox_black, -1,
         "is of kind ps"},
        {"request of the same kind, not reporting", blackReports, xbox_green, xbox_black, -1,
         "is not the device found, which is xbox_black"},
        {"request picks among the variants the reports fit", blackReports, xbox_blue, -1, xbox_blue,
         ""},
        {"request whose manager only shares a chip", blackReports, ps_black, -1, -1,
         "--variant ps_black does not fit the device found: it answers as xbox_black (Xbox "
         "Controller Black, xbox), xbox_blue"},
        {"two devices at once are not guessed", twoDevices, -1, -1, -1, "one device at a time"},
        // The fault is the second device, whatever was asked for.
        {"nor flashed by request", twoDevices, ps_red, -1, -1, "Plug in one device at a time"},
        {"nor by request of one that is not there", twoDevices, xbox_blue, -1, -1,
         "Plug in one device at a time"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceChoice choice = chooseVariant(c.connected, c.requested, c.simulated);
        EXPECT_EQ(choice.variant, c.expected);
        // A refusal has to contain the row's text, not equal it, so wording around that part may
        // change. A successful choice must leave the refusal empty.
        if (c.expected < 0)
            EXPECT_NE(choice.refusal.find(c.reason), std::string::npos) << choice.refusal;
        else
            EXPECT_TRUE(choice.refusal.empty());
    }
}

TEST(Progress, FiguresFromPercentBlocksAndTime) {
    const ChipStep one{0, 1, false};
    // 50 % of 200 blocks is 100 blocks in 2 s, so 50 blocks/s; the other 100 take 2 s more.
    const ProgressFigures half = progressFigures(50, 200, 2.0);
    EXPECT_DOUBLE_EQ(half.blocksPerSecond, 50);
    ASSERT_TRUE(half.secondsLeft);
    EXPECT_DOUBLE_EQ(*half.secondsLeft, 2.0);
    // The line is 44 characters, one less than the 45 columns, and the bar shrinks to 10 cells to
    // fit. With a single chip there is no chip part.
    EXPECT_EQ(formatBar(half, one, 45), "[#####-----]  50.00%  50 blocks/s  0:02 left");
    EXPECT_EQ(formatPlainLine(half), "progress 50.00%, 50 blocks/s, 0:02 left");

    // Nothing done yet: no rate to predict from.
    const ProgressFigures start = progressFigures(0, 200, 0.5);
    // A rate of zero would mean dividing by zero, so the time left is absent and prints as -:--.
    EXPECT_FALSE(start.secondsLeft);
    EXPECT_EQ(formatPlainLine(start), "progress 0.00%, 0 blocks/s, -:-- left");
    // 140 % is held at 100. The first 40 characters are the 32 of the bar with its brackets, a
    // space and the percent padded to 7, which keeps the figures aligned below 100 as well.
    EXPECT_EQ(formatBar(progressFigures(140, 200, 1), one, 80).substr(0, 40),
              "[##############################] 100.00%");

    // Minutes are not carried into hours, and a negative time counts as zero.
    EXPECT_EQ(formatDuration(65), "1:05");
    EXPECT_EQ(formatDuration(3600), "60:00");
    EXPECT_EQ(formatDuration(-3), "0:00");
}

TEST(Progress, BarFitsEveryTerminalWidth) {
    // 45.5 % of 547 is about 249 blocks, so 124 blocks/s over 2 s, and the remaining 298 take
    // about 2.4 s, shown as 0:02. A 30-cell bar gets 13 filled cells, as 13.65 is rounded down.
    const ProgressFigures f = progressFigures(45.5, 547, 2.0);
    struct WidthCase {
        int columns;
        ChipStep step;
        const char* shows;  // a part the line keeps at this width
    };
    // As the width shrinks the line loses its speed, then the bar, the chip and the time; the
    // percent stays longest and is cut only at 4 columns. While waiting, "chip 1/3 done" goes
    // before the waiting text: both with the percent need 48 characters, and 45 columns allow 44.
    const WidthCase cases[] = {
        {120, {1, 3, false}, "[#############-----------------]  45.50%  chip 2/3  124 blocks/s"},
        {80, {1, 3, false}, "  45.50%  chip 2/3  124 blocks/s  0:02 left"},
        {80, {0, 3, true}, "chip 1/3 done  waiting for the next chip"},
        {50, {1, 3, false}, "----]  45.50%  chip 2/3  0:02 left"},
        {45, {0, 3, true}, "45.50%  waiting for the next chip"},
        {40, {0, 3, true}, "45.50%  waiting for the next chip"},
        {30, {1, 3, false}, "45.50%  chip 2/3  0:02 left"},
        {20, {1, 3, false}, "45.50%  0:02 left"},
        {8, {0, 3, true}, "45.50%"},
        {4, {1, 3, false}, "45."},
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.columns);
        const std::string line = formatBar(f, c.step, c.columns);
        // Strictly less: the last cell stays free, since filling it can make a terminal wrap and a
        // redraw would then start on the wrong row.
        EXPECT_LT(static_cast<int>(line.size()), c.columns) << line;
        EXPECT_NE(line.find(c.shows), std::string::npos) << line;
    }
}

TEST(Progress, FindsTheChipFromThePercent) {
    // xbox_black's development images: 107, 430 and 10 blocks. The library
    // counts each chip one block short (its final block goes out last,
    // uncounted) and over the chips from the first it found on.
    const std::vector<int> blocks{107, 430, 10};
    struct StepCase {
        int first;
        int written;  // blocks counted so far in the run
        ChipStep expected;
    };
    // Counted blocks per chip are 106, 429 and 9. From chip 0, a count of 106 ends the first chip
    // and 107 is already the second's; 535 (106 + 429) ends the second. Starting at chip 1, 429
    // alone ends it. The last chip never waits, as nothing follows it, and a first chip of -1 is
    // treated like 0.
    const StepCase cases[] = {
        {0, 0, {0, 3, false}},   {0, 105, {0, 3, false}}, {0, 106, {0, 3, true}},
        {0, 107, {1, 3, false}}, {0, 535, {1, 3, true}},  {0, 536, {2, 3, false}},
        {0, 547, {2, 3, false}}, {1, 428, {1, 3, false}}, {1, 429, {1, 3, true}},
        {2, 9, {2, 3, false}},   {-1, 106, {0, 3, true}},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ":" + std::to_string(c.written));
        // As the service sends it: rounded to two decimals.
        const double percent =
            firmware::roundProgress(c.written * 100.0 / runBlocks(blocks, c.first));
        const ChipStep step = chipStep(blocks, c.first, percent);
        EXPECT_EQ(step.chip, c.expected.chip);
        // Chips before the first one found still count towards the total.
        EXPECT_EQ(step.chips, 3);
        EXPECT_EQ(step.waitingForNext, c.expected.waitingForNext);
    }
}

// The file position must be at the end of what was written, because ftell there gives the length.
// The rewind is also what allows reading after writing on the same stream.
std::string readAll(std::FILE* file) {
    std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    text.resize(std::fread(text.data(), 1, text.size(), file));
    return text;
}

// Plays a whole run through a ProgressView and returns everything it wrote. The clock is read once
// and later times are offsets from it, so the result does not depend on how fast the test runs.
std::string render(bool terminal, std::vector<int> blocks, const std::vector<int>& percents,
                   int columns = 80) {
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    if (out == nullptr)
        return {};
    ProgressView view(out, terminal ? ProgressStyle::bar : ProgressStyle::lines, std::move(blocks),
                      [columns] { return columns; });
    const auto start = Clock::now();
    view.start(start);
    // Events 1 ms apart: the terminal's 50 ms redraw limit drops most.
    for (std::size_t i = 0; i < percents.size(); ++i)
        view.update(percents[i], start + std::chrono::milliseconds(i + 1), 0);
    // Far past the redraw limit, so this frame is drawn even if the earlier 100 was dropped.
    view.update(100, start + 20s, 0);  // the run's own final 100
    view.end("complete");
    view.update(50, start + 21s, 0);  // after the end: ignored
    const std::string text = readAll(out);
    std::fclose(out);
    return text;
}

std::vector<int> everyPercent() {
    std::vector<int> percents;
    for (int percent = 0; percent <= 100; ++percent)
        percents.push_back(percent);
    return percents;
}

// Splits at any one of the separator characters. Text after the last separator is left out, so an
// unfinished line is not returned, and two separators in a row give an empty string.
std::vector<std::string> linesOf(const std::string& text, const char* separators) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find_first_of(separators, at)) != std::string::npos;
         at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

TEST(Progress, PlainOutputIsOneLineEveryTenPercent) {
    const std::string text = render(false, {101}, everyPercent());
    const std::vector<std::string> lines = linesOf(text, "\n");
    // 0 to 100 in tens makes 11 lines. The repeated 100 and the update after the end, both sent by
    // render, must add none.
    ASSERT_EQ(lines.size(), 11u) << text;
    EXPECT_EQ(lines.front().rfind("progress 0.00%", 0), 0u);
    EXPECT_EQ(lines[5].rfind("progress 50.00%", 0), 0u);
    EXPECT_EQ(lines.back().rfind("progress 100.00%", 0), 0u);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(Progress, TerminalOutputRedrawsOneLineInItsWidthAndEndsIt) {
    for (const int columns : {80, 40, 12}) {
        SCOPED_TRACE(columns);
        const std::string text = render(true, {101}, everyPercent(), columns);
        EXPECT_EQ(text.front(), '\r');
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line, redrawn in place";
        EXPECT_NE(text.rfind("100.00%"), std::string::npos);
        // The leading \r is skipped, or the first piece would be empty and fail the length check.
        // Equal lengths matter because a frame is drawn over the one before: a shorter one would
        // leave old characters behind.
        for (const std::string& line : linesOf(text.substr(1), "\r\n"))
            EXPECT_EQ(static_cast<int>(line.size()), columns - 1) << line;
    }
}

TEST(Progress, TheWaitForTheNextChipIsShown) {
    // Two chips of 5 blocks: 4 counted each; the first chip's last count is
    // 40 %, and the second chip's start repeats it.
    const std::vector<int> run{0, 10, 20, 30, 40, 40, 50, 60, 70, 80};
    const std::string plain = render(false, {5, 5}, run);
    // The notice stands on a line of its own, ahead of the progress line for the same percent.
    EXPECT_NE(plain.find("\nchip 1 of 2 done, waiting for the next chip\nprogress 40.00%"),
              std::string::npos)
        << plain;
    // The first and last match are the same one, so the repeated 40 does not print the notice
    // again.
    EXPECT_EQ(plain.find("waiting"), plain.rfind("waiting")) << "once";
    // On a terminal too, though it comes within the redraw limit.
    const std::string bar = render(true, {5, 5}, run);
    EXPECT_NE(bar.find("chip 1/2 done  waiting for the next chip"), std::string::npos) << bar;
}

TEST(Progress, LinesPrintedDuringTheRunGoAboveTheBar) {
    // Standard output and standard error on one terminal: here one file.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    auto view = std::make_shared<ProgressView>(out, ProgressStyle::bar, std::vector<int>{101},
                                               [] { return 60; });
    const auto start = Clock::now();
    view->update(10, start, 0);
    // From here printLine, which is given only the file, knows of the bar and ends its line before
    // printing.
    showProgress(view);
    printLine(out, kInterruptWarning);
    // Only 1 ms after the last update, inside the redraw limit, but the printed line left the
    // bar's row empty.
    view->update(20, start + 1ms, 0);  // drawn at once on its new line
    printLine(out, "2026-01-01T00:00:00Z error: a log line");
    view->end("failed");
    // Detaches the view before its file is closed, so that later printed lines do not reach it.
    showProgress(nullptr);
    printLine(out, "FAILED");
    const std::vector<std::string> lines = linesOf(readAll(out), "\n");
    std::fclose(out);
    // Two frames, two printed lines, the last frame and the result.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find(" 10.00%"), std::string::npos);
    EXPECT_EQ(lines[1], kInterruptWarning);
    EXPECT_NE(lines[2].find(" 20.00%"), std::string::npos);
    EXPECT_EQ(lines[3], "2026-01-01T00:00:00Z error: a log line");
    // The bar comes back for its last frame, which says how the run ended.
    EXPECT_EQ(lines[4].find("\r[######------------------------]  20.00%  failed"), 0u) << lines[4];
    // The 60 characters are the \r and 59 visible cells, one less than the 60 columns.
    EXPECT_EQ(lines[4].size(), 60u) << "the frame fills the line but its last cell";
    EXPECT_EQ(lines[5], "FAILED");
}

TEST(Progress, TheLastFrameSaysWhereTheRunEnded) {
    // Two chips of 5 blocks; the run stopped after the first one.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ProgressView view(out, ProgressStyle::bar, {5, 5}, [] { return 80; });
    const auto start = Clock::now();
    view.update(40, start, 0);
    // True means that this call drew the last frame; the second call draws nothing, so the first
    // ending stands.
    EXPECT_TRUE(view.end("failed"));
    EXPECT_FALSE(view.end("complete")) << "once";
    const std::string text = readAll(out);
    std::fclose(out);
    // 40 % fills 12 of 30 cells. The chip is still shown as done, but the word for how the run
    // ended takes the place of the waiting text.
    EXPECT_NE(text.rfind("\r[############------------------]  40.00%  chip 1/2 done  failed"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("waiting"), text.rfind("waiting")) << "only while the run went on";
    EXPECT_EQ(text.back(), '\n');

    // Plain lines have no bar to end.
    ProgressView plain(stdout, ProgressStyle::lines, {5, 5}, [] { return 80; });
    EXPECT_FALSE(plain.end("failed"));
}

TEST(Interrupt, WarnsWhileWritingAndStopsOnASecondCtrlCWithinThreeSeconds) {
    const auto t0 = Clock::now();
    using Action = InterruptGuard::Action;
    InterruptGuard idle;
    // With nothing being written, the first Ctrl-C stops at once.
    EXPECT_EQ(idle.onInterrupt(t0), Action::stop);

    InterruptGuard writing;
    writing.setWriting(true);
    EXPECT_EQ(writing.onInterrupt(t0), Action::warn);
    EXPECT_EQ(writing.onInterrupt(t0 + 2900ms), Action::stop);

    InterruptGuard late;
    late.setWriting(true);
    EXPECT_EQ(late.onInterrupt(t0), Action::warn);
    EXPECT_EQ(late.onInterrupt(t0 + 3100ms), Action::warn) << "too late: a new first Ctrl-C";
    // The window runs from the latest warning: this is 100 ms after the one at 3100 ms, though
    // 3200 ms after the first.
    EXPECT_EQ(late.onInterrupt(t0 + 3200ms), Action::stop);

    InterruptGuard ended;
    ended.setWriting(true);
    EXPECT_EQ(ended.onInterrupt(t0), Action::warn);
    ended.setWriting(false);
    // Ten seconds is outside the window, so the stop can only come from writing having ended.
    EXPECT_EQ(ended.onInterrupt(t0 + 10s), Action::stop);
}

TEST(RunOutcome, SaysHowFarTheRunGot) {
    struct OutcomeCase {
        ChipTrace trace;
        std::optional<int> code;
        const char* expected;
    };
    // With code 0 the chips updated equal the trace's second number, since that chip failed: {1,
    // 2} gives 2, which includes chip 0 although the trace starts at 1. With code 1 that chip
    // counts too, so {0, 0} gives 1. A trace of -1 with code 1 gets its own wording, and without a
    // code the summary ends after the count.
    const OutcomeCase cases[] = {
        {{0, 1},
         0,
         "FAILED: xbox_black: 1 of 3 chips updated, result code 0 (UPDATE_RESULT_FAILED)"},
        {{0, 0},
         1,
         "FAILED: xbox_black: 1 of 3 chips updated, result code 1 (UPDATE_RESULT_NO_DEVICE)"},
        {{1, 2},
         0,
         "FAILED: xbox_black: 2 of 3 chips updated, result code 0 (UPDATE_RESULT_FAILED)"},
        {{0, 0},
         0,
         "FAILED: xbox_black: 0 of 3 chips updated, result code 0 (UPDATE_RESULT_FAILED)"},
        {{-1, -1},
         1,
         "FAILED: xbox_black: no chip of it was found in update mode when the update started, "
         "result code 1 (UPDATE_RESULT_NO_DEVICE)"},
        {{-1, -1}, std::nullopt, "FAILED: xbox_black: 0 of 3 chips updated"},
    };
    for (const OutcomeCase& c : cases)
        EXPECT_EQ(failureSummary("xbox_black", 3, c.trace, c.code), c.expected);
    EXPECT_STREQ(updateResultName(2), "UPDATE_RESULT_BAD_IMAGE");
    EXPECT_EQ(parseChipBegin("Begin Update IC Index : 2"), 2);
    // -1 covers both a begin line without a number and a line of another sort.
    EXPECT_EQ(parseChipBegin("Begin Update IC Index : x"), -1);
    EXPECT_EQ(parseChipBegin("DownLoadFirmware2_0"), -1);
}

TEST(TerminalShell, KeepsTheVariantsCopyOfEachServiceEvent) {
    EXPECT_FALSE(parseEventName("guitar_ps:status"));  // the kind's copy
    EXPECT_FALSE(parseEventName("tervane:other"));
    const auto name = parseEventName("guitar_xbox_dongle_black:update_progress");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->variant, xbox_dongle_black);
    EXPECT_EQ(name->topic, "update_progress");

    // Through the service's own emission, which sends each notification twice.
    TerminalShell shell(nullptr);
    std::vector<DeviceEvent> heard;
    shell.setListener([&](const DeviceEvent& e) { heard.push_back(e); });
    // Four calls make eight notifications, but only the copies named after a variant are taken, so
    // four are heard.
    firmware::emitStatus(shell, firmware::variant(ps_red), firmware::status::kConnected);
    firmware::emitStatus(shell, firmware::variant(xbox_blue), firmware::status::kConnected);
    firmware::emitProgress(shell, firmware::variant(ps_red), 12.3456);
    firmware::emitStatus(shell, firmware::variant(xbox_blue), firmware::status::kNotConnected);

    const DeviceState state = shell.state();
    // xbox_blue connected and then left, so the later status replaces the earlier one. The three
    // statuses are all kept, and the progress event is not among them.
    EXPECT_EQ(state.connected(), std::vector<int>{ps_red});
    EXPECT_EQ(state.statuses.size(), 3u);
    ASSERT_EQ(heard.size(), 4u);
    ASSERT_TRUE(heard[2].percent);
    EXPECT_DOUBLE_EQ(*heard[2].percent, 12.35);

    const auto connected = [](const DeviceState& s) { return !s.connected().empty(); };
    // The condition already holds, so no new event is needed for the wait to succeed.
    EXPECT_TRUE(shell.waitUntil(connected, Clock::now() + 1s));
    const auto start = Clock::now();
    // Only four events were sent, so this cannot come true and the wait must last until its
    // deadline.
    EXPECT_FALSE(shell.waitUntil([](const DeviceState& s) { return s.events > 10; }, start + 60ms));
    EXPECT_GE(Clock::now() - start, 60ms);
}

TEST(BlockCount, ReadsTheImageHeader) {
    std::vector<std::uint8_t> header(64, 0);
    // Sizes are little-endian: 0x10 in the second byte is 0x1000, and 0x04 likewise is 0x400, so
    // 4096 / 1024 gives 4 blocks.
    header[9] = 0x10;   // data size 4096
    header[13] = 0x04;  // block size 1024
    EXPECT_EQ(imageBlocks(header), 4);
    // A block size of zero gives 0 blocks and no division by zero; a header cut off before the
    // block size gives 0 as well.
    header[13] = 0;
    EXPECT_EQ(imageBlocks(header), 0);
    EXPECT_EQ(imageBlocks(std::span(header).first(12)), 0);
    // The skip leaves the test here, so the header checks above run with either set of images.
    if (!firmware::developmentImages())
        GTEST_SKIP() << "release images: block counts are the vendor's";
    // The development images' block counts: 107 + 430 + 10 and 47 + 41.
    EXPECT_EQ(variantBlocks(xbox_black), 547);
    EXPECT_EQ(variantBlocks(7), 88);
}

}  // namespace
}  // namespace tervane::flash

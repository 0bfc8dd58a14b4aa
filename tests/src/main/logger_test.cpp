/*
 * Checks how a log line is laid out, when it is coloured, which lines a filter lets through and
 * how the process-wide logger is installed. Where written lines matter, a Lines collector supplies
 * the writer and the assertions read what it kept. Formatting and colour are tried on a local
 * Output built from a Settings, which leaves the installed logger alone; the filter rules are
 * mostly asked of a parsed Filter directly. Tests that change an environment variable unset it
 * again, because later tests share the process.
 */
#include "logger.h"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "env.h"

namespace tervane::logging {
namespace {

struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The writer holds a pointer to this object, so a test declares its Lines before the local
    // Output that writes to it, and the Output is destroyed first.
    Writer writer() {
        return [this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.emplace_back(line);
        };
    }
};

// Filter::parse always wants a place for its notes on bad directives. This wrapper supplies one
// and drops the notes unless the caller passes notesOut, whose old contents are replaced.
Filter parse(std::string_view text, std::vector<std::string>* notesOut = nullptr) {
    std::vector<std::string> notes;
    Filter filter = Filter::parse(text, notes);
    if (notesOut)
        *notesOut = notes;
    return filter;
}

TEST(Logger, LineHasUtcMicrosecondsLevelTargetMessageAndFields) {
    Lines out;
    Output output(Settings{false, {}}, out.writer());
    output.write("ui::guitar_multi::firmware", Level::error, "Update failed",
                 {{"code", "2"}, {"variant", "Xbox Dongle"}});
    ASSERT_EQ(out.lines.size(), 1u);
    // "2026-12-13T14:23:18.990953Z " then the rest.
    const std::string_view stamp = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    const std::string& line = out.lines[0];
    // The loop below indexes the line by the positions of the stamp, so a line that is too short
    // has to end the test here.
    ASSERT_GT(line.size(), stamp.size());
    for (size_t i = 0; i < stamp.size(); ++i) {
        // A 'd' in the stamp accepts any digit and every other character must match exactly. The
        // cast is needed because isdigit is undefined for negative char values.
        if (stamp[i] == 'd')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
        else
            EXPECT_EQ(line[i], stamp[i]) << line;
    }
    EXPECT_EQ(line.substr(stamp.size()),
              "error ui::guitar_multi::firmware: Update failed code=2 variant=\"Xbox Dongle\"\n");
}

TEST(Logger, ColourFollowsNoColor) {
    struct Case {
        const char* noColor;  // nullptr: unset
        bool colour;
    };
    // An empty NO_COLOR counts as unset and keeps colour on, while any other text turns it off,
    // even "false": the value is not read as a boolean.
    for (const Case c :
         {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"false", false}}) {
        if (c.noColor)
            test::setEnv("NO_COLOR", c.noColor);
        else
            test::unsetEnv("NO_COLOR");
        Settings settings = settingsFromEnvironment();
        EXPECT_EQ(settings.colour, c.colour) << (c.noColor ? c.noColor : "(unset)");

        Lines out, tapped;
        Output output(std::move(settings), out.writer());
        // The tap receives the same write as the terminal's writer, so one call shows both forms
        // of the line.
        output.setTap(tapped.writer());
        output.write("t", Level::error, "boom");
        ASSERT_EQ(out.lines.size(), 1u);
        // "\033[" opens an ANSI escape sequence, so finding it means the line is coloured.
        EXPECT_EQ(out.lines[0].find("\033[") != std::string::npos, c.colour) << out.lines[0];
        // Whatever the terminal gets, the text itself is the same.
        ASSERT_EQ(tapped.lines.size(), 1u);
        EXPECT_EQ(tapped.lines[0].find("\033["), std::string::npos);
    }
    test::unsetEnv("NO_COLOR");
}

TEST(LogFilter, Directives) {
    struct Case {
        const char* text;
        const char* target;
        Level level;
        bool passes;
    };
    // Each row is a filter text, then a target and level to ask about, then the answer. For
    // "info,ui=warn,ui::commands=trace", ui::guitar_multi matches only ui, so warn applies and
    // info is refused; "other" matches no target and falls back to the bare info. A target matches
    // whole "::" parts, which is why ui::guitar_multiple is not covered by ui::guitar_multi.
    const Case cases[] = {
        // Unset or empty: errors only.
        {"", "ui::guitar_multi::firmware", Level::error, true},
        {"", "ui::guitar_multi::firmware", Level::warn, false},
        // A target at debug adds that target's (and its sub-targets') debug lines only.
        {"ui::guitar_multi=debug", "ui::guitar_multi::firmware", Level::debug, true},
        {"ui::guitar_multi=debug", "ui::guitar_multi", Level::debug, true},
        {"ui::guitar_multi=debug", "ui::guitar_multi::firmware", Level::trace, false},
        {"ui::guitar_multi=debug", "ui::guitar_multiple", Level::debug, false},
        {"ui::guitar_multi=debug", "ui::utils::registry", Level::debug, false},
        {"ui::guitar_multi=debug", "ui::utils::registry", Level::error, true},
        // The longest matching target wins over a shorter one and over the bare level.
        {"info,ui=warn,ui::commands=trace", "ui::commands", Level::trace, true},
        {"info,ui=warn,ui::commands=trace", "ui::guitar_multi", Level::info, false},
        {"info,ui=warn,ui::commands=trace", "other", Level::info, true},
        {"ui=off", "ui::commands", Level::error, false},
        // Letter case of levels and spaces around directives do not matter.
        {" ui = DEBUG ", "ui", Level::debug, true},
        // Invalid directives are skipped; the valid ones still apply.
        {"loud,ui=debug", "ui", Level::debug, true},
        {"ui=loud,debug", "ui", Level::debug, true},
        // All invalid: errors only.
        {"loud,=debug,ui=", "ui", Level::warn, false},
        {"loud,=debug,ui=", "ui", Level::error, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.text).enabled(c.target, c.level), c.passes)
            << "'" << c.text << "' " << c.target << " " << static_cast<int>(c.level);
    }
}

TEST(LogFilter, EachInvalidDirectiveGetsANote) {
    std::vector<std::string> notes;
    parse("ui=debug,loud,x=noisy,,=info", &notes);
    // Five pieces give three notes, in the order of the text: "ui=debug" is valid, and the empty
    // piece between the two commas is passed over without a note.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_NE(notes[0].find("loud"), std::string::npos);
    EXPECT_NE(notes[1].find("x=noisy"), std::string::npos);
    EXPECT_NE(notes[2].find("=info"), std::string::npos);
}

TEST(LogFilter, EnvironmentFilterReachesTheOutput) {
    test::setEnv("TERVANE_LOG", "ui::guitar_multi::firmware=debug,bogus");
    // The note about "bogus" goes to stderr while the settings are being read, so the capture must
    // begin before that call.
    testing::internal::CaptureStderr();
    Settings settings = settingsFromEnvironment();
    const std::string stderrText = testing::internal::GetCapturedStderr();
    test::unsetEnv("TERVANE_LOG");
    EXPECT_NE(stderrText.find("bogus"), std::string::npos) << stderrText;
    // Colour came from the environment as well, and escape codes could split the text searched for
    // below.
    settings.colour = false;

    Lines out;
    Output output(std::move(settings), out.writer());
    output.write("ui::guitar_multi::firmware", Level::debug, "kept");
    output.write("ui::utils::registry::windows_impl", Level::debug, "dropped");
    output.write("ui::utils::registry::windows_impl", Level::error, "kept too");
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_NE(out.lines[0].find("debug ui::guitar_multi::firmware: kept"), std::string::npos);
    EXPECT_NE(out.lines[1].find("kept too"), std::string::npos);
}

// The only test that installs: the process-wide logger can be installed once.
TEST(Logger, InstallsOnceAndBridgesSpdlog) {
    Lines out;
    // Only the target spdlog is opened to info. ui::commands stays at errors, so of the three
    // messages below its info line is the one dropped.
    install(Settings{false, parse("spdlog=info")}, out.writer());
    // The refused second install leaves the first in place: the messages below are still filtered
    // by its settings.
    EXPECT_THROW(install(Settings{}, out.writer()), std::logic_error);

    Logger("ui::commands").error("through our logger");
    Logger("ui::commands").info("filtered out");
    spdlog::info("through spdlog's default logger");
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_NE(out.lines[0].find("error ui::commands: through our logger"), std::string::npos);
    EXPECT_NE(out.lines[1].find("info spdlog: through spdlog's default logger"), std::string::npos);
}

}  // namespace
}  // namespace tervane::logging

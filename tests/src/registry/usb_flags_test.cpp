/*
 * Runs resetUsbFlags against a scripted operating system, then compares the journal of calls and
 * the log lines with what is expected. An elevated run opens, deletes and closes separately for
 * each of three device keys. An unelevated run asks the shell to start an elevated copy and exits
 * if that succeeds. The ElevationPrompt passed in outlives a single call and remembers whether the
 * user was already asked, so tests share one to model a program run and make a new one to model a
 * restart.
 */
#include "usb_flags.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "log_lines.h"

namespace tervane::registry {
namespace {

// The operating system as a script: what each call answers, and a journal of
// what was asked.
class ScriptedSystem final : public UsbFlagsSystem {
public:
    std::deque<Elevation> elevations;  // one per key; the last one repeats
    // Results are Windows error codes: 0 is success, 2 is file not found and 5 is access denied.
    long openResult = 0;
    // One result per deletion, in call order. The position never rewinds, so one system object
    // covers three deletions, which is a single elevated reset.
    std::vector<long> deleteResults = {0, 0, 0};
    std::wstring path = L"C:\\Program Files\\tervane-updater.exe";
    // Each runas call uses up one entry, so a test must supply one for every prompt it expects.
    std::deque<std::intptr_t> shellResults;
    std::vector<std::string> journal;

    Elevation elevation() override {
        journal.push_back("elevation");
        // Needs at least one entry, as front() on an empty deque is undefined.
        const Elevation e = elevations.front();
        if (elevations.size() > 1)
            elevations.pop_front();
        return e;
    }
    long openUsbFlagsKey() override {
        journal.push_back("open");
        return openResult;
    }
    long deleteTree(std::wstring_view name) override {
        journal.push_back("delete " + std::string(name.begin(), name.end()));
        return deleteResults[deletes_++];
    }
    void closeUsbFlagsKey() override { journal.push_back("close"); }
    std::string errorText(long code) override {
        return code == 2 ? "The system cannot find the file specified." : "Access is denied.";
    }
    std::wstring executablePath() override { return path; }
    std::intptr_t shellExecuteRunas(const std::wstring& file) override {
        journal.push_back("runas " + std::string(file.begin(), file.end()));
        const std::intptr_t r = shellResults.front();
        shellResults.pop_front();
        return r;
    }
    // Unlike a real exit this returns to the caller, so a journal ending in "exit 0" also shows
    // that nothing more was asked of the system afterwards.
    void exitProcess(int code) override { journal.push_back("exit " + std::to_string(code)); }

private:
    size_t deletes_ = 0;
};

using Journal = std::vector<std::string>;

TEST(UsbFlagsReset, ElevatedDeletesEachKeyAndLogsTheMissingOnes) {
    test::LogLines log;
    ScriptedSystem system;
    system.elevations = {Elevation::elevated};
    // A failed deletion neither skips the close nor stops the loop: the first and third keys each
    // log code 2, and all three are still opened and closed.
    system.deleteResults = {2, 0, 2};  // only the second key exists
    ElevationPrompt prompt;
    resetUsbFlags(system, prompt);

    EXPECT_EQ(system.journal,
              (Journal{"elevation", "open", "delete 143047483122", "close", "open",
                       "delete 035110000105", "close", "open", "delete 365116000100", "close"}));
    const std::string missing =
        "Failed to delete registry key: The system cannot find the file specified. (2)";
    EXPECT_EQ(log.messagesStartingWith("Failed"), (Journal{missing, missing}));
}

TEST(UsbFlagsReset, ParentKeyThatCannotBeOpenedIsLoggedPerKey) {
    test::LogLines log;
    ScriptedSystem system;
    system.elevations = {Elevation::elevated};
    // Without an open key there is nothing to delete or close, so the journal holds only the three
    // attempts to open.
    system.openResult = 5;
    ElevationPrompt prompt;
    resetUsbFlags(system, prompt);

    EXPECT_EQ(system.journal, (Journal{"elevation", "open", "open", "open"}));
    const std::string line = "Failed to open usbflags registry key: Access is denied. (5)";
    EXPECT_EQ(log.messagesStartingWith("Failed"), (Journal{line, line, line}));
}

TEST(UsbFlagsReset, UnelevatedAndAcceptedRelaunchesWithoutArgumentsAndExits) {
    // Token failures count as not elevated.
    for (const Elevation elevation :
         {Elevation::notElevated, Elevation::tokenOpenFailed, Elevation::tokenQueryFailed}) {
        test::LogLines log;
        ScriptedSystem system;
        system.elevations = {elevation};
        // The shell reports success with a value above 32, so 42 means the elevated copy started.
        system.shellResults = {42};
        ElevationPrompt prompt;
        resetUsbFlags(system, prompt);

        // One prompt for every key; the registry is never touched: the
        // elevated copy does the work.
        EXPECT_EQ(system.journal,
                  (Journal{"elevation", "runas C:\\Program Files\\tervane-updater.exe", "exit 0"}));
        // Being unelevated is normal and logs nothing; a token failure takes the same path but
        // leaves one line.
        EXPECT_EQ(log.all().size(), elevation == Elevation::notElevated ? 0u : 1u);
    }
}

TEST(UsbFlagsReset, RefusedPromptIsSaidOnceAndNotAskedAgainInTheSameRun) {
    test::LogLines log;
    ScriptedSystem system;
    system.elevations = {Elevation::notElevated};
    // A single entry is enough because only the first of the three calls may reach the shell.
    system.shellResults = {kPromptRefused};
    ElevationPrompt prompt;
    // The home screen shown three times.
    for (int shown = 0; shown < 3; ++shown)
        resetUsbFlags(system, prompt);

    // The second and third calls stop after reading the elevation, because the shared prompt
    // records that the question was put.
    EXPECT_EQ(system.journal, (Journal{"elevation", "runas C:\\Program Files\\tervane-updater.exe",
                                       "elevation", "elevation"}));
    const auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("The administrator prompt was refused"), std::string::npos) << lines[0];
    // A new program start asks again.
    ElevationPrompt nextStart;
    // The refusal used up the only entry, so the restarted program needs a fresh one.
    system.shellResults = {42};
    resetUsbFlags(system, nextStart);
    EXPECT_EQ(system.journal.back(), "exit 0");
}

TEST(UsbFlagsReset, OtherShellFailuresAndAnUnreadablePathAreLogged) {
    test::LogLines log;
    ScriptedSystem system;
    system.elevations = {Elevation::notElevated};
    system.path.clear();
    ElevationPrompt prompt;
    resetUsbFlags(system, prompt);
    // Since the missing path ended the call before the shell was reached, the same prompt object
    // still allows the next call to ask.
    EXPECT_FALSE(prompt.asked);  // no prompt was shown
    system.path = L"C:\\tervane-updater.exe";
    system.shellResults = {32};  // 32 is still a failure: success is above it
    resetUsbFlags(system, prompt);

    EXPECT_EQ(system.journal, (Journal{"elevation", "elevation", "runas C:\\tervane-updater.exe"}));
    EXPECT_EQ(log.messagesStartingWith("Failed"),
              (Journal{"Failed to get current executable path"}));
    EXPECT_EQ(log.messagesStartingWith("ShellExecuteW"),
              (Journal{"ShellExecuteW failed with error code: 32"}));
}

}  // namespace
}  // namespace tervane::registry

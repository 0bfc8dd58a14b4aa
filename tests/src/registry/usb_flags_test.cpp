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
    long openResult = 0;
    std::vector<long> deleteResults = {0, 0, 0};
    std::wstring path = L"C:\\Program Files\\tervane-updater.exe";
    std::deque<std::intptr_t> shellResults;
    std::vector<std::string> journal;

    Elevation elevation() override {
        journal.push_back("elevation");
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
    void exitProcess(int code) override { journal.push_back("exit " + std::to_string(code)); }

private:
    size_t deletes_ = 0;
};

using Journal = std::vector<std::string>;

TEST(UsbFlagsReset, ElevatedDeletesEachKeyAndLogsTheMissingOnes) {
    test::LogLines log;
    ScriptedSystem system;
    system.elevations = {Elevation::elevated};
    system.deleteResults = {2, 0, 2};  // only the second key exists
    resetUsbFlags(system);

    EXPECT_EQ(system.journal, (Journal{"elevation", "open", "delete 143047483122", "close",
                                       "elevation", "open", "delete 035110000105", "close",
                                       "elevation", "open", "delete 365116000100", "close"}));
    const std::string missing =
        "Failed to delete registry key: The system cannot find the file specified. (2)";
    EXPECT_EQ(log.messagesStartingWith("Failed"), (Journal{missing, missing}));
}

TEST(UsbFlagsReset, ParentKeyThatCannotBeOpenedIsLoggedPerKey) {
    test::LogLines log;
    ScriptedSystem system;
    system.elevations = {Elevation::elevated};
    system.openResult = 5;
    resetUsbFlags(system);

    EXPECT_EQ(system.journal,
              (Journal{"elevation", "open", "elevation", "open", "elevation", "open"}));
    const std::string line = "Failed to open usbflags registry key: Access is denied. (5)";
    EXPECT_EQ(log.messagesStartingWith("Failed"), (Journal{line, line, line}));
}

TEST(UsbFlagsReset, UnelevatedAndAcceptedRelaunchesWithoutArgumentsAndExits) {
    test::LogLines log;
    ScriptedSystem system;
    system.elevations = {Elevation::notElevated};
    system.shellResults = {42};
    resetUsbFlags(system);

    // The registry is never touched: the elevated copy does the work.
    EXPECT_EQ(system.journal,
              (Journal{"elevation", "runas C:\\Program Files\\tervane-updater.exe", "exit 0"}));
    EXPECT_TRUE(log.all().empty());
}

TEST(UsbFlagsReset, RefusedPromptsAreRetriedForEachKey) {
    test::LogLines log;
    ScriptedSystem system;
    system.elevations = {Elevation::notElevated};
    system.shellResults = {5, 5, 32};  // 32 is still a failure: success is above it
    resetUsbFlags(system);

    const std::string runas = "runas C:\\Program Files\\tervane-updater.exe";
    EXPECT_EQ(system.journal,
              (Journal{"elevation", runas, "elevation", runas, "elevation", runas}));
    EXPECT_EQ(log.messagesStartingWith("ShellExecuteW"),
              (Journal{"ShellExecuteW failed with error code: 5",
                       "ShellExecuteW failed with error code: 5",
                       "ShellExecuteW failed with error code: 32"}));
}

TEST(UsbFlagsReset, TokenFailuresCountAsNotElevated) {
    test::LogLines log;
    ScriptedSystem system;
    system.elevations = {Elevation::tokenOpenFailed, Elevation::tokenQueryFailed,
                         Elevation::elevated};
    system.shellResults = {5, 5};
    system.path.clear();  // and the path cannot be read either
    system.deleteResults = {0};
    resetUsbFlags(system);

    EXPECT_EQ(system.journal, (Journal{"elevation", "elevation", "elevation", "open",
                                       "delete 365116000100", "close"}));
    const auto lines = log.all();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("error ui::utils::registry::windows_impl: OpenProcessToken failed"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(": Failed to get current executable path"), std::string::npos);
    EXPECT_NE(lines[2].find(": GetTokenInformation failed"), std::string::npos);
    EXPECT_NE(lines[3].find(": Failed to get current executable path"), std::string::npos);
}

}  // namespace
}  // namespace tervane::registry

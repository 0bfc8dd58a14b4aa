// The program's log file: in the user's folder, earlier runs kept and moved
// along, the oldest dropped, and one run's size bounded.
#include "log_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "logger.h"

namespace tervane::window {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LogFile, KeepsTheLastRunsAndBoundsThisOne) {
    const fs::path base =
        fs::temp_directory_path() /
        ("tervane-log-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + std::to_string(std::rand()));
    fs::remove_all(base);
#if defined(_WIN32)
    _wputenv_s(L"LOCALAPPDATA", base.c_str());
    const fs::path folder = base / "Tervane" / "logs";
#else
    setenv("XDG_STATE_HOME", base.c_str(), 1);
    const fs::path folder = base / "tervane";
#endif
    ASSERT_EQ(logFilePath(), folder / "tervane-updater.log");
    // Earlier runs, from the one before this (0) to the oldest kept.
    fs::create_directories(folder);
    for (int run = 0; run < kKeptRuns; ++run) {
        const fs::path file =
            folder /
            (run == 0 ? "tervane-updater.log" : "tervane-updater." + std::to_string(run) + ".log");
        std::ofstream(file, std::ios::binary) << "run " << run << "\n";
    }

    // Standard output is left out: only the file is read here.
    logging::install(logging::Settings{}, [](std::string_view) {});
    ASSERT_TRUE(startLogFile());
    const logging::Logger log("test");
    log.error("a line of this run");

    EXPECT_NE(contents(folder / "tervane-updater.log").find("a line of this run"),
              std::string::npos);
    for (int run = 1; run < kKeptRuns; ++run)
        EXPECT_EQ(contents(folder / ("tervane-updater." + std::to_string(run) + ".log")),
                  "run " + std::to_string(run - 1) + "\n");
    EXPECT_FALSE(fs::exists(folder / ("tervane-updater." + std::to_string(kKeptRuns) + ".log")));
    EXPECT_NE(logFileNote().find("tervane-updater.log"), std::string::npos);

    // Past the bound a last line says so, and nothing more is written.
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t written = 0; written <= kMaxBytes; written += chunk.size())
        log.error(chunk);
    log.error("after the bound");
    const std::string text = contents(folder / "tervane-updater.log");
    EXPECT_LE(text.size(), kMaxBytes + 100);
    EXPECT_NE(text.find("size limit"), std::string::npos);
    EXPECT_EQ(text.find("after the bound"), std::string::npos);
    logging::output().setTap(nullptr);
    std::error_code open;  // Windows keeps this run's file, still open, from going
    fs::remove_all(base, open);
}

}  // namespace
}  // namespace tervane::window

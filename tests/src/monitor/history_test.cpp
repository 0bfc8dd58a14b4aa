// The update history file under the conditions real machines give it:
// several writers at once at the trim size, a line left without its newline,
// a file that cannot be read, a line far too long.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "history.h"

namespace fs = std::filesystem;
using tervane::firmware::appendHistory;
using tervane::firmware::kHistoryLineLimit;
using tervane::firmware::kHistoryRuns;
using tervane::firmware::readHistory;

namespace {

std::vector<std::string> g_warnings;
void keepWarning(const std::string& message) {
    g_warnings.push_back(message);
}

std::vector<std::string> linesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Writers at once on a history at its trim size: every line is kept (the
// newest kHistoryRuns), none is lost to another's trim, no temporary file
// stays behind.
TEST(History, WritersAtOnceAtTheTrimSizeLoseNoLine) {
    const fs::path dir = tervane::test::makeTempDir("history-writers");
    const fs::path file = dir / "history.jsonl";
    {
        std::ofstream out(file, std::ios::binary);
        for (std::size_t i = 0; i < kHistoryRuns; ++i)
            out << nlohmann::json({{"old", i}}).dump() << '\n';
    }
    constexpr int kWriters = 12, kEach = 3;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int k = 0; k < kEach; ++k)
                appendHistory({{"writer", w}, {"run", k}}, file);
        });
    }
    for (std::thread& t : writers)
        t.join();

    const std::vector<std::string> lines = linesOf(file);
    EXPECT_EQ(lines.size(), kHistoryRuns);
    std::set<std::pair<int, int>> runs;
    for (const std::string& line : lines) {
        const nlohmann::json run = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(run.is_object()) << line;
        if (run.contains("writer"))
            runs.insert({run["writer"].get<int>(), run["run"].get<int>()});
    }
    EXPECT_EQ(runs.size(), std::size_t(kWriters * kEach)) << "lines were lost";
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "history.jsonl" || name == "history.jsonl.lock") << name;
    }
}

// An earlier write cut short (a full disk) left a line without its newline:
// the next run's line still stands on its own and is read back.
TEST(History, ALineLeftWithoutItsNewlineDoesNotSwallowTheNext) {
    const fs::path file = tervane::test::makeTempDir("history-partial") / "history.jsonl";
    appendHistory({{"variant", "first"}}, file);
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << R"({"variant": "cut sh)";
    }
    appendHistory({{"variant", "second"}}, file);
    g_warnings.clear();
    const auto runs = readHistory(file, &keepWarning);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1]["variant"], "second");
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_NE(g_warnings[0].find("history.jsonl:2: not a run, skipped"), std::string::npos);
}

// A file that is there but cannot be read is an error naming it, not an
// empty history; a missing one is an empty history.
TEST(History, AFolderInPlaceOfTheFileIsAnError) {
    const fs::path dir = tervane::test::makeTempDir("history-unreadable");
    std::string error;
    EXPECT_TRUE(readHistory(dir / "missing.jsonl", nullptr, &error).empty());
    EXPECT_EQ(error, "");
    fs::create_directories(dir / "history.jsonl");
    EXPECT_TRUE(readHistory(dir / "history.jsonl", nullptr, &error).empty());
    EXPECT_NE(error.find((dir / "history.jsonl").string()), std::string::npos) << error;
}

// A line far past the limit is skipped with a warning; the lines around it
// are read.
TEST(History, AnOverlongLineIsSkipped) {
    const fs::path file = tervane::test::makeTempDir("history-long") / "history.jsonl";
    {
        std::ofstream out(file, std::ios::binary);
        out << R"({"variant":"before"})" << '\n';
        out << nlohmann::json({{"variant", std::string(4 * kHistoryLineLimit, 'x')}}).dump()
            << '\n';
        out << R"({"variant":"after"})" << '\n';
    }
    g_warnings.clear();
    const auto runs = readHistory(file, &keepWarning);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["variant"], "before");
    EXPECT_EQ(runs[1]["variant"], "after");
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_NE(g_warnings[0].find(":2: longer than"), std::string::npos) << g_warnings[0];
}

}  // namespace

/*
 * Writes JSON lines to standard output under one mutex, so lines from several threads do not mix,
 * and closes the output for good once the result line is taken.
 */
#include "json_lines.h"

#include <atomic>
#include <mutex>
#include <string>

namespace tervane::flash {
namespace {

std::atomic<bool> g_json{false};
std::mutex g_mutex;
bool g_ended = false;  // the result was written

void write(const nlohmann::json& line, bool result) {
    const std::string text = line.dump() + "\n";
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_ended)
        return;
    // Set under the same lock as the write, so no line can follow the result, and a second result
    // is dropped as well.
    g_ended = result;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void setJsonOutput(bool on) {
    g_json.store(on);
}

bool jsonOutput() {
    return g_json.load();
}

std::FILE* messageStream() {
    return jsonOutput() ? stderr : stdout;
}

void printJsonLine(const nlohmann::json& line) {
    write(line, false);
}

void printJsonResult(int exitCode) {
    write({{"type", "result"}, {"exitCode", exitCode}}, true);
}

}  // namespace tervane::flash

// --json output: one JSON object per line on standard output, each flushed
// as it is written, so a reader sees every line as it comes.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace tervane::flash {

inline void printJsonLine(const nlohmann::json& line) {
    const std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The last line of every --json command.
inline void printJsonResult(int exitCode) {
    printJsonLine({{"type", "result"}, {"exitCode", exitCode}});
}

}  // namespace tervane::flash

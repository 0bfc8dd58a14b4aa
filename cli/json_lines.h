// --json output: one JSON object per line on standard output, each flushed
// as it is written, so a reader sees every line as it comes. Set once, before
// any command runs; with it, messages for people go to standard error.
#pragma once

#include <cstdio>

#include <nlohmann/json.hpp>

namespace tervane::flash {

void setJsonOutput(bool on);
bool jsonOutput();

// Where the lines for people go: standard output, or standard error with
// --json.
std::FILE* messageStream();

// One line, whole, from any thread. Lines after the result are dropped, so
// the result stays the last line whichever thread ends the process.
void printJsonLine(const nlohmann::json& line);

// The last line of every --json command: written by finish().
void printJsonResult(int exitCode);

}  // namespace tervane::flash

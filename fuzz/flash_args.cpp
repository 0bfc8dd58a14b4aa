// tervane-flash's command line: the program's own parsing (cli/main.cpp,
// compiled in here with its entry point renamed) on an argv built from the
// input. What runs after a parse that succeeded is not part of this target:
// the program's first step after parsing, installProgramLog, ends the case.
//
// Input: the arguments, separated by NUL bytes.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "catalog.h"
#include "commands.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "platform.h"
#include "program_log.h"
#include "session.h"
#include "simulation.h"

#define main tervaneFlashMain
#include "../cli/main.cpp"
#undef main

namespace {

// Thrown where the program would start its work: the arguments were taken.
struct Parsed {};

[[noreturn]] void unreachable(const char* what) {
    std::fprintf(stderr, "fuzz: %s ran after parsing\n", what);
    std::abort();
}

}  // namespace

// The program's steps after parsing, which this target never reaches.
namespace tervane::flash {
void installProgramLog() {
    throw Parsed{};
}
void holdDevicesOrExit() {
    unreachable("the device lock");
}
Session::Session(const LibraryLogOptions&) {
    unreachable("the session");
}
int runList(Session&, const ListOptions&) {
    unreachable("list");
}
int runFlash(Session&, const FlashOptions&) {
    unreachable("flash");
}
int runCheck(Session&) {
    unreachable("check");
}
int runHistory(const HistoryOptions&) {
    unreachable("history");
}
int runPrepare(const std::string&) {
    unreachable("prepare");
}
// Ctrl-C handling starts just before the program's log: nothing to watch for
// in a fuzz case.
void watchInterrupts() {}
void finish(int) {
    unreachable("finish");
}
namespace platform {
void setEnvironment(const char*, const std::string&) {
    unreachable("setEnvironment");
}
// A closed output pipe is the program's own business, not the parser's.
void ignoreBrokenPipes() {}
}  // namespace platform
}  // namespace tervane::flash

namespace {

// `--log-file NAME` creates NAME when it parses: the cases run in a scratch
// folder of their own, removed at exit, so invented names land there and not
// in the folder the fuzzer was started from.
void enterScratchFolder() {
    static const bool entered = [] {
        std::error_code error;
        std::string pattern =
            (std::filesystem::temp_directory_path(error) / "tervane-fuzz-args-XXXXXX").string();
        if (error || !mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) {
            std::perror("fuzz: no scratch folder");
            std::abort();
        }
        static const std::string folder = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return true;
    }();
    (void)entered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    enterScratchFolder();
    std::vector<std::string> args{"tervane-flash"};
    std::string current;
    for (std::size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += char(data[i]);
        }
    }
    if (size > 0 && args.size() < 64)
        args.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    try {
        const int code = tervaneFlashMain(int(args.size()), argv.data());
        // Without a parse that succeeded: help or version (0), or a usage error.
        if (code != tervane::flash::kExitSuccess && code != tervane::flash::kExitUsage) {
            std::fprintf(stderr, "fuzz: parsing ended with exit code %d\n", code);
            std::abort();
        }
    } catch (const Parsed&) {
    }
    return 0;
}

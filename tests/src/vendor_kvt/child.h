// The binding exists once per process, so each scenario runs in a fresh
// process: a death test whose child runs the scenario and exits 0 when every
// check held, or prints what failed and exits 2.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace tervane::test {

// Collects failed checks inside a child process.
struct Checks {
    std::string failures;
    void expect(bool ok, const std::string& what) {
        if (!ok)
            failures += what + "\n";
    }
};

[[noreturn]] inline void runScenario(const std::function<void(Checks&)>& scenario) {
    Checks checks;
    scenario(checks);
    if (!checks.failures.empty()) {
        std::fputs(checks.failures.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(2);
    }
    std::_Exit(0);
}

}  // namespace tervane::test

// Runs scenario (a callable taking Checks&) in a child process.
#define EXPECT_SCENARIO(scenario)                                                              \
    do {                                                                                       \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                        \
        EXPECT_EXIT(::tervane::test::runScenario(scenario), ::testing::ExitedWithCode(0), ""); \
    } while (0)

// Runs scenario in a child process that must end the program with status 1
// and a standard-error text matching regex.
#define EXPECT_FATAL_SCENARIO(scenario, regex)                                                    \
    do {                                                                                          \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                           \
        EXPECT_EXIT(::tervane::test::runScenario(scenario), ::testing::ExitedWithCode(1), regex); \
    } while (0)

/*
 * Sends commands by name through the handler, with counting fakes in place of the services and a
 * headless shell in place of the window. Each call gets an Invocation that records the answers and
 * their thread: main-thread commands have answered when handle returns, async ones answer later
 * from the pool, so the tests wait for them. An upgrade run goes on after its answer, on a thread
 * of its own, and is held until release is called, which lets a test look at the state in between.
 * Teardown releases the runs and waits for them, because they use the fixture's fakes.
 */
#include "command_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "headless_shell.h"
#include "logger.h"
#include "wait.h"

namespace tervane::commands {
namespace {

using namespace std::chrono_literals;

// Counts what the handler asks of the services, and on which thread.
struct FakeServices {
    // Guards the call counts, the upgrade thread and the kinds, which upgrade threads write while
    // the test reads. The finished count is atomic and needs no lock.
    std::mutex mutex;
    std::map<std::string, int> calls;
    std::thread::id upgradeThread;
    std::vector<std::string> upgradeKinds;  // the kind each run was given, in call order
    std::promise<void> releaseUpgrade;
    // Shared, so that several runs can wait for the one release. Once set it stays ready, and
    // later runs pass straight through.
    std::shared_future<void> upgradeMayFinish = releaseUpgrade.get_future().share();
    std::atomic<int> upgradesFinished{0};
    std::once_flag released;

    // Tests may release early and TearDown does so again; setting a promise twice throws, so only
    // the first call has an effect.
    void release() {
        std::call_once(released, [this] { releaseUpgrade.set_value(); });
    }

    void count(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls[what];
    }
    int callsOf(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        // Indexing adds a zero entry for a name not counted yet, so even this read changes the map
        // and needs the lock.
        return calls[what];
    }

    // The functions keep a pointer to this object, so it has to outlive the handler and the
    // upgrade threads that call them.
    Actions actions() {
        return Actions{
            [this](const shell::ShellRef&) { count("monitorStart"); },
            [this](const shell::ShellRef&) { count("monitorStop"); },
            UpgradeRun{[this](shell::ShellRef window, std::string_view kind) {
                {
                    // The lock ends with this inner block, before the wait. Held any longer, it
                    // would block callsOf for as long as the run is held back.
                    std::lock_guard<std::mutex> lock(mutex);
                    ++calls["upgradeRun"];
                    upgradeKinds.emplace_back(kind);
                    upgradeThread = std::this_thread::get_id();
                }
                // The run reports only through events, possibly long after
                // the command has answered.
                upgradeMayFinish.wait_for(5s);
                // Reached on release or after five seconds at the latest, so a run does not hang
                // for good. The finished count rises after the event, as the run's last use of the
                // fakes, because TearDown relies on it.
                window->emit("guitar_xbox:status", "UPDATING");
                ++upgradesFinished;
            }},
            [this] { count("usbFlagsReset"); },
        };
    }
};

// Keeps a list of answers, so that a second answer to the same command shows up as a count of two.
// The responder points back at this object, which must therefore live until the answer has come.
struct Invocation {
    std::mutex mutex;
    std::vector<Answer> answers;
    std::thread::id answeredOn;

    Responder responder() {
        return [this](Answer answer) {
            std::lock_guard<std::mutex> lock(mutex);
            answers.push_back(std::move(answer));
            answeredOn = std::this_thread::get_id();
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return answers.size();
    }
};

class CommandHandlerTest : public testing::Test {
protected:
    // The order of the members matters: the handler is built from the services and the pool, and
    // members are destroyed in reverse, so the services go after both.
    FakeServices services;
    TaskPool pool{2};
    CommandHandler handler{services.actions(), pool};
    std::shared_ptr<shell::HeadlessShell> shell = std::make_shared<shell::HeadlessShell>();

    void TearDown() override {
        // Comes before the wait below; runs still held would otherwise sit until their own
        // five-second limit.
        services.release();
        // Upgrade threads are detached; let them finish before the fixture goes.
        test::waitFor([&] { return services.upgradesFinished == services.callsOf("upgradeRun"); });
    }
};

struct Expected {
    const char* name;
    RunsOn runsOn;
    const char* service;  // nullptr: the command does nothing
};

// Rows run from top to bottom, and each service call is awaited before the next row. The order of
// the upgradeRun rows is therefore the order of the kinds compared at the end of the test.
constexpr Expected kTable[] = {
    {"rslog", RunsOn::mainThread, nullptr},
    {"corvane_firmware_upgrade", RunsOn::async, nullptr},
    {"corvane_monitor_start", RunsOn::mainThread, nullptr},
    {"corvane_monitor_stop", RunsOn::mainThread, nullptr},
    {"lumet_firmware_upgrade", RunsOn::async, nullptr},
    {"lumet_monitor_start", RunsOn::mainThread, nullptr},
    {"lumet_monitor_stop", RunsOn::mainThread, nullptr},
    {"guitar_vessik_firmware_upgrade", RunsOn::async, nullptr},
    {"guitar_vessik_monitor_start", RunsOn::mainThread, nullptr},
    {"guitar_vessik_monitor_stop", RunsOn::mainThread, nullptr},
    {"guitar_vessik_prepare_update", RunsOn::mainThread, nullptr},
    {"guitar_vessik_dongle_firmware_upgrade", RunsOn::async, nullptr},
    {"guitar_vessik_dongle_monitor_start", RunsOn::mainThread, nullptr},
    {"guitar_vessik_dongle_monitor_stop", RunsOn::mainThread, nullptr},
    {"guitar_multi_prepare_update", RunsOn::mainThread, "usbFlagsReset"},
    {"guitar_multi_firmware_upgrade", RunsOn::async, "upgradeRun"},
    {"guitar_multi_monitor_start", RunsOn::mainThread, "monitorStart"},
    {"guitar_multi_monitor_stop", RunsOn::mainThread, "monitorStop"},
    {"guitar_xbox_prepare_update", RunsOn::mainThread, "usbFlagsReset"},
    {"guitar_xbox_firmware_upgrade", RunsOn::async, "upgradeRun"},
    {"guitar_xbox_monitor_start", RunsOn::mainThread, "monitorStart"},
    {"guitar_xbox_monitor_stop", RunsOn::mainThread, "monitorStop"},
    {"guitar_xbox_dongle_firmware_upgrade", RunsOn::async, "upgradeRun"},
    {"guitar_xbox_dongle_monitor_start", RunsOn::mainThread, "monitorStart"},
    {"guitar_xbox_dongle_monitor_stop", RunsOn::mainThread, "monitorStop"},
    {"guitar_ps_prepare_update", RunsOn::mainThread, "usbFlagsReset"},
    {"guitar_ps_firmware_upgrade", RunsOn::async, "upgradeRun"},
    {"guitar_ps_monitor_start", RunsOn::mainThread, "monitorStart"},
    {"guitar_ps_monitor_stop", RunsOn::mainThread, "monitorStop"},
    {"guitar_ps_dongle_firmware_upgrade", RunsOn::async, "upgradeRun"},
    {"guitar_ps_dongle_monitor_start", RunsOn::mainThread, "monitorStart"},
    {"guitar_ps_dongle_monitor_stop", RunsOn::mainThread, "monitorStop"},
};

TEST_F(CommandHandlerTest, EveryCommandAnswersNullOnceOnItsThreadAndCallsItsService) {
    const auto uiThread = std::this_thread::get_id();
    // Released at the start, so no run is held back and each one finishes soon after its command.
    services.release();
    for (const Expected& e : kTable) {
        SCOPED_TRACE(e.name);
        RunsOn where;
        ASSERT_TRUE(commandRunsOn(e.name, where));
        EXPECT_EQ(where, e.runsOn);

        std::map<std::string, int> before;
        {
            std::lock_guard<std::mutex> lock(services.mutex);
            // Counts add up over the rows, so each row is compared with the state just before it.
            // At guitar_ps_monitor_start three earlier rows have already started a monitor, and
            // the count must go from 3 to 4.
            before = services.calls;
        }
        Invocation call;
        // rslog refuses a call without content; the other commands are given an empty object.
        const nlohmann::json args = e.name == std::string("rslog")
                                        ? nlohmann::json{{"content", "page text"}}
                                        : nlohmann::json::object();
        handler.handle(e.name, args, shell, call.responder());
        if (e.runsOn == RunsOn::mainThread) {
            ASSERT_EQ(call.count(), 1u) << "a main-thread command answers before returning";
            EXPECT_EQ(call.answeredOn, uiThread);
        } else {
            ASSERT_TRUE(test::waitFor([&] { return call.count() == 1; }));
            EXPECT_NE(call.answeredOn, uiThread);
        }
        EXPECT_TRUE(call.answers[0].ok);
        EXPECT_TRUE(call.answers[0].value.is_null());

        if (e.service) {
            // An upgrade is counted on its own thread, perhaps after the answer has arrived, so
            // the count is waited for.
            ASSERT_TRUE(test::waitFor(
                [&] { return services.callsOf(e.service) == before[e.service] + 1; }));
        }
        // Nothing else was called (give a wrongly started thread a moment).
        std::this_thread::sleep_for(e.runsOn == RunsOn::async ? 20ms : 0ms);
        std::lock_guard<std::mutex> lock(services.mutex);
        // A service missing from the snapshot reads as zero there, so an unexpected first call
        // fails as 1 against 0.
        for (const auto& [service, n] : services.calls)
            EXPECT_EQ(n, before[service] + (e.service && service == e.service ? 1 : 0)) << service;
        EXPECT_EQ(call.answers.size(), 1u) << "exactly one answer";
    }
    // Has to come before the lock below: callsOf takes the same mutex, which a thread cannot lock
    // twice.
    EXPECT_EQ(services.callsOf("upgradeRun"), 5);
    // Each page's upgrade names its kind, so only a device of that kind is
    // flashed; guitar_multi is no page's and names none.
    std::lock_guard<std::mutex> lock(services.mutex);
    EXPECT_EQ(services.upgradeKinds,
              (std::vector<std::string>{"", "xbox", "xbox_dongle", "ps", "ps_dongle"}));
}

TEST_F(CommandHandlerTest, UnknownNamesFailAsNotFound) {
    // Names must match exactly, so changed case and a trailing space fail, and so do prepare
    // commands that the table above does not have, such as those of the dongles.
    for (const char* name : {"GUITAR_XBOX_MONITOR_START", "Guitar_xbox_firmware_upgrade",
                             "guitar_ps_dongle_prepare_update", "guitar_xbox_dongle_prepare_update",
                             "guitar_vessik_dongle_prepare_update", "corvane_prepare_update",
                             "guitar_xbox_monitor_start ", "RSLOG", "", "plugin:window|close"}) {
        Invocation call;
        handler.handle(name, nlohmann::json::object(), shell, call.responder());
        // No waiting here: the refusal is given before handle returns, even for a name that
        // resembles an async command.
        ASSERT_EQ(call.count(), 1u) << name;
        EXPECT_FALSE(call.answers[0].ok);
        EXPECT_EQ(call.answers[0].value, "command " + std::string(name) + " not found");
    }
    std::lock_guard<std::mutex> lock(services.mutex);
    // Holds only while no test code has asked callsOf first, since that would leave a zero entry
    // in the map.
    EXPECT_TRUE(services.calls.empty());
}

TEST_F(CommandHandlerTest, RslogChecksItsArgumentAndWritesNothing) {
    std::vector<std::string> logLines;
    logging::output().setTap([&](std::string_view line) { logLines.emplace_back(line); });

    struct Case {
        nlohmann::json args;
        bool ok;
        // The whole message, unless it ends in a space; then it is only the beginning, and the
        // JSON reader's text follows.
        std::string messageStart;
    };
    const Case cases[] = {
        {{{"content", "hello"}}, true, ""},
        {{{"content", ""}, {"extra", 1}}, true, ""},
        {nullptr, false, "command rslog missing required key content"},
        {nlohmann::json::object(), false, "command rslog missing required key content"},
        {{{"contents", "x"}}, false, "command rslog missing required key content"},
        {{{"content", 42}}, false, "invalid args `content` for command `rslog`: "},
        {{{"content", nullptr}}, false, "invalid args `content` for command `rslog`: "},
    };
    for (const Case& c : cases) {
        Invocation call;
        handler.handle("rslog", c.args, shell, call.responder());
        ASSERT_EQ(call.count(), 1u) << c.args;
        EXPECT_EQ(call.answers[0].ok, c.ok) << c.args;
        if (c.ok) {
            EXPECT_TRUE(call.answers[0].value.is_null());
        } else {
            const std::string message = call.answers[0].value.get<std::string>();
            // Searching backwards from position 0 can match only at the very start, so this tests
            // for a prefix.
            EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
            if (c.messageStart.back() == ' ') {
                // The JSON reader's own description of the mismatch follows.
                EXPECT_NE(message.find("must be string"), std::string::npos) << message;
            } else {
                EXPECT_EQ(message, c.messageStart);
            }
        }
    }
    // The tap refers to the local list of lines, so it is removed before that list goes out of
    // scope.
    logging::output().setTap(nullptr);
    EXPECT_TRUE(logLines.empty()) << logLines.front();
    EXPECT_TRUE(shell->events().empty());
}

TEST_F(CommandHandlerTest, UpgradeAnswersBeforeTheRunEmitsAnything) {
    Invocation call;
    handler.handle("guitar_xbox_firmware_upgrade", nullptr, shell, call.responder());
    ASSERT_TRUE(test::waitFor([&] { return call.count() == 1; }));
    // The run has started on its own thread and is still going.
    ASSERT_TRUE(test::waitFor([&] { return services.callsOf("upgradeRun") == 1; }));
    // The fake run emits its event only after release, so an event seen here would have come from
    // the handler itself.
    EXPECT_TRUE(shell->events().empty());
    EXPECT_EQ(services.upgradesFinished, 0);

    services.release();
    ASSERT_TRUE(
        shell->waitFor([](const shell::Event& e) { return e.name == "guitar_xbox:status"; }, 5s));
    // A new thread of its own, not a pool worker that would block other commands.
    std::lock_guard<std::mutex> lock(services.mutex);
    EXPECT_NE(services.upgradeThread, call.answeredOn);
}

TEST_F(CommandHandlerTest, AsyncCommandsRunSideBySide) {
    // Two upgrade commands while the first run still holds on: the second is
    // neither refused nor queued behind the first.
    Invocation first, second;
    handler.handle("guitar_ps_firmware_upgrade", nullptr, shell, first.responder());
    handler.handle("guitar_ps_dongle_firmware_upgrade", nullptr, shell, second.responder());
    ASSERT_TRUE(test::waitFor([&] { return first.count() == 1 && second.count() == 1; }));
    // Nothing has been released yet, so a count of two means that both runs are in progress
    // together. TearDown lets them finish.
    ASSERT_TRUE(test::waitFor([&] { return services.callsOf("upgradeRun") == 2; }));
}

TEST_F(CommandHandlerTest, AServiceThatThrowsStillGetsOneNullAnswer) {
    Actions throwing = services.actions();
    throwing.usbFlagsReset = [] { throw std::runtime_error("registry on fire"); };
    // The fixture's handler was built with the working actions, so the throwing one needs a
    // handler of its own; the pool can be shared.
    CommandHandler h(throwing, pool);
    Invocation call;
    // The command runs inside handle on this thread, so the captured text is complete once handle
    // returns.
    testing::internal::CaptureStdout();
    h.handle("guitar_xbox_prepare_update", nullptr, shell, call.responder());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(call.count(), 1u);
    // The exception does not reach the caller: the command still answers with success, and the
    // error text goes to standard output.
    EXPECT_TRUE(call.answers[0].ok);
    EXPECT_NE(out.find("registry on fire"), std::string::npos) << out;
}

}  // namespace
}  // namespace tervane::commands

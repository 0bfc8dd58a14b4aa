// The native half of the page bridge, without a window: message parsing, one
// answer per command, shell requests, the external-address rule and the state
// report. The windowed tests (window_gtk_test.cpp, the whole-program script)
// show the same paths through a real web view.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "headless_shell.h"
#include "page_assets.h"

namespace tervane::window {
namespace {

using nlohmann::json;

TEST(ExternalAddress, OnlyMailTelephoneAndWebAddressesAreOpened) {
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"https://x.y", true},
        {"http://example.com/path?q=1", true},
        {"https://www.tervane.com/support/guitar-fret-neck-update", true},
        {"mailto:ab", true},
        {"tel:12", true},
        // The trailing ".+" needs one more character after the first word
        // character, so a one-letter mail or telephone address is refused.
        {"mailto:a", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"https://x", false},
        {"https:///x.y", false},
        {"ftp://x.y", false},
        {"HTTPS://x.y", false},
        {" https://x.y", false},
        {"", false},
        // The address goes to the handler's command line inside quotes: only
        // the characters an address may hold (RFC 3986) pass, and a percent
        // sign only before two hex digits.
        {"https://x\n", false},
        {"https://xy\n", false},
        {"tel:1 ", false},
        {"https://x.y/a b", false},
        {"https://x.y/\"", false},
        {"https://x.y/\" /c calc", false},
        {"https://x.y\t", false},
        {"https://x.y/<a>", false},
        {"https://x.y/{a}|b\\c^`", false},
        {"https://\xc3\xa9x", false},
        {"https://x.y/%zz", false},
        {"https://x.y/%2", false},
        {"https://x.y/a%20b%C3%A9", true},
        {"https://x.y:8080/a-b._~!$&'()*+,;=:@/?q=[1]#top", true},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the address
    // printed names the row.
    for (const Case& c : cases)
        EXPECT_EQ(isAllowedExternalAddress(c.address), c.allowed) << c.address;
    // At most 2 KiB: an address far longer than any real one is refused.
    EXPECT_TRUE(isAllowedExternalAddress("https://a" + std::string(2048 - 9, 'b')));
    EXPECT_FALSE(isAllowedExternalAddress("https://a" + std::string(2048 - 8, 'b')));
    EXPECT_FALSE(isAllowedExternalAddress("https://a" + std::string(1 << 20, 'b')));
}

// Extracts the message handed to the page's receive() from a script.
json messageOf(const std::string& script) {
    // Both searches run from the end. A ");" inside the JSON therefore does not cut the message
    // short, as with the payload holding ");x(" further down. The message itself must not contain
    // "receive(", or the start would be found inside it.
    const auto open = script.rfind("receive(");
    const auto close = script.rfind(");");
    if (open == std::string::npos || close == std::string::npos)
        throw std::runtime_error("not a receive call: " + script);
    const auto start = open + std::string("receive(").size();
    // The parse is a check too: an argument that is not strict JSON throws and fails the test.
    return json::parse(script.substr(start, close - start));
}

// Counts and records what the bridge asks of the window instead of doing it, so the tests can also
// prove that a request had no effect.
struct FakeWindow : WindowActions {
    int closes = 0;
    // A subset of closes: a confirmed close raises both counters.
    int confirmedCloses = 0;
    int ready = 0;
    int drags = 0;
    std::vector<std::string> opened;
    void closeWindow(bool confirmed) override {
        ++closes;
        confirmedCloses += confirmed ? 1 : 0;
    }
    void pageReady() override { ++ready; }
    void startDrag() override { ++drags; }
    void openExternal(const std::string& address) override { opened.push_back(address); }
};

// One command as the handler received it. Keeping the Responder here is what leaves the command
// open: once the last copy is destroyed unanswered, the bridge is expected to report a failure for
// it. Clearing or erasing calls is thus a step of the tests, not cleanup.
struct Call {
    std::string name;
    json args;
    shell::ShellRef window;
    commands::Responder respond;
};

// The bridge's callbacks capture the fixture and write into its members, so a Bridge must not
// outlive it. Each test keeps its Bridge as a local or a temporary, which ends before the fixture
// does.
class BridgeTest : public ::testing::Test {
protected:
    // The Bridge is built directly in the caller's variable, since a returned temporary is not
    // moved. An empty stateFile means that no page state is reported.
    Bridge makeBridge(std::string stateFile = {}) {
        return Bridge(
            [this](std::string_view name, const json& args, shell::ShellRef window,
                   commands::Responder respond) {
                // Thrown before the call is stored, so no Responder is kept for it and the
                // expected answer carries the exception's text.
                if (name == "throws")
                    throw std::runtime_error("boom");
                // No lock here: the tests call receive on their own thread and read calls right
                // after it returns, so they count on the handler having run by then.
                calls.push_back({std::string(name), args, std::move(window), std::move(respond)});
            },
            window,
            [this](std::string script) {
                // Answers may be given on another thread, and the script is then delivered there,
                // so scripts is guarded on both the writing and the reading side.
                std::lock_guard lock(mutex);
                scripts.push_back(std::move(script));
            },
            std::move(stateFile));
    }

    // Every message so far, in order of delivery. Nothing is consumed: a second call returns the
    // earlier ones again.
    std::vector<json> messages() {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& script : scripts)
            out.push_back(messageOf(script));
        return out;
    }

    FakeWindow window;
    std::vector<Call> calls;
    std::mutex mutex;
    std::vector<std::string> scripts;
    shell::ShellRef self = std::make_shared<shell::HeadlessShell>();
};

TEST_F(BridgeTest, CommandsReachTheHandlerAndEachGetsOneAnswer) {
    Bridge bridge = makeBridge();
    bridge.receive(R"({"id":7,"cmd":"guitar_xbox_monitor_start","args":{}})", self);
    bridge.receive(R"({"id":8,"cmd":"rslog","args":{"content":"got x"}})", self);
    bridge.receive(R"({"id":9,"cmd":"no_args"})", self);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "guitar_xbox_monitor_start");
    EXPECT_EQ(calls[0].window, self);
    EXPECT_EQ(calls[1].args, json({{"content", "got x"}}));
    // Absent args reach the handler as null, not as an empty object.
    EXPECT_TRUE(calls[2].args.is_null());
    EXPECT_TRUE(messages().empty()) << "no answer before the handler gives one";

    // Answered in another order than received, so answers[0] below is id 8 and answers[1] is id 7:
    // each Responder carries its own id.
    calls[1].respond(commands::Answer::failure("command rslog missing required key content"));
    calls[0].respond(commands::Answer::success());
    calls[0].respond(commands::Answer::success());  // a second answer is dropped
    calls.clear();                                  // id 9 never answered by its handler

    const auto answers = messages();
    // Three answers for five events: the second success for id 7 is dropped, and destroying the
    // Responders of ids 7 and 8 adds nothing because they had answered. Only id 9 gets the failure
    // made when its Responder is destroyed.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(
        answers[0],
        json({{"id", 8}, {"ok", false}, {"error", "command rslog missing required key content"}}));
    EXPECT_EQ(answers[1], json({{"id", 7}, {"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(answers[2]["id"], 9);
    EXPECT_EQ(answers[2]["ok"], false);
    EXPECT_EQ(answers[2]["error"], "command no_args ended without an answer");
}

TEST_F(BridgeTest, AnswerFromAnotherThreadAndAHandlerThatThrows) {
    Bridge bridge = makeBridge();
    bridge.receive(R"({"id":1,"cmd":"guitar_xbox_firmware_upgrade","args":{}})", self);
    bridge.receive(R"({"id":2,"cmd":"throws","args":{}})", self);
    // The thread answers through a copy while the original stays in calls. Clearing calls
    // afterwards must not add a failure, so all copies have to share one "answered" state. The
    // join makes the order of the messages certain.
    std::thread([respond = calls.at(0).respond] { respond(commands::Answer::success()); }).join();
    calls.clear();
    const auto answers = messages();
    ASSERT_EQ(answers.size(), 2u);
    // Id 2 comes first because its handler fails during receive, before the thread answers id 1.
    EXPECT_EQ(answers[0], json({{"id", 2}, {"ok", false}, {"error", "boom"}}));
    EXPECT_EQ(answers[1], json({{"id", 1}, {"ok", true}, {"value", nullptr}}));
}

// Each document numbers its commands from 1. A command of the page that
// died (its answer comes late: an update, a task queued before the crash)
// must not settle the new page's command with the same id.
TEST_F(BridgeTest, AnAnswerForAnEarlierPageIsDropped) {
    Bridge bridge = makeBridge();
    bridge.receive(R"({"id":1,"cmd":"shell:ready","args":{}})", self);
    bridge.receive(R"({"id":2,"cmd":"guitar_xbox_firmware_upgrade","args":{}})", self);
    bridge.receive(R"({"id":3,"cmd":"rslog","args":{"content":"old"}})", self);
    // The new page, with the same ids.
    bridge.receive(R"({"id":1,"cmd":"shell:ready","args":{}})", self);
    bridge.receive(R"({"id":2,"cmd":"guitar_xbox_monitor_start","args":{}})", self);
    // Three, not five: the two shell:ready messages go to the window. calls[0] is the old page's
    // upgrade, calls[1] its rslog and calls[2] the new page's command, which reuses id 2. The
    // second shell:ready is the only sign that a new document has begun.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(window.ready, 2);

    std::thread([respond = calls[0].respond] {
        respond(commands::Answer::failure("the old page's update"));
    }).join();
    // Erasing shifts the new page's call down to index 1, where back() finds it below. Dropping an
    // unanswered Responder normally sends a failure; for a page that is gone it must send nothing.
    calls.erase(calls.begin() + 1);  // the old page's rslog, never answered
    EXPECT_TRUE(messages().empty()) << "nothing reaches the new page for the old one";

    calls.back().respond(commands::Answer::success());
    calls.clear();
    const auto answers = messages();
    ASSERT_EQ(answers.size(), 1u);
    // The success belongs to the new page's id 2; had the old update's failure got through, it
    // would have settled this id first.
    EXPECT_EQ(answers[0], json({{"id", 2}, {"ok", true}, {"value", nullptr}}));
}

TEST_F(BridgeTest, ShellRequestsActOnTheWindowAndAreNeverAnswered) {
    Bridge bridge = makeBridge();
    bridge.receive(R"({"id":1,"cmd":"shell:drag","args":{}})", self);
    bridge.receive(R"({"id":2,"cmd":"shell:open_external","args":{"url":"https://x.y"}})", self);
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "https://"})
        bridge.receive(
            json({{"id", 3}, {"cmd", "shell:open_external"}, {"args", {{"url", refused}}}}).dump(),
            self);
    // A url of the wrong type must be dropped like a refused address, without an exception leaving
    // receive.
    bridge.receive(R"({"id":4,"cmd":"shell:open_external","args":{"url":5}})", self);
    bridge.receive(R"({"id":5,"cmd":"shell:unknown","args":{}})", self);
    bridge.receive(R"({"id":6,"cmd":"shell:close","args":{}})", self);
    // Only a true boolean says the page asked the user already.
    bridge.receive(R"({"id":7,"cmd":"shell:close","args":{"confirmed":"yes"}})", self);
    bridge.receive(R"({"id":8,"cmd":"shell:close","args":{"confirmed":true}})", self);
    bridge.receive(R"({"id":9,"cmd":"shell:ready","args":{}})", self);
    EXPECT_EQ(window.drags, 1);
    EXPECT_EQ(window.opened, std::vector<std::string>{"https://x.y"});
    // Ids 6, 7 and 8 each close the window. The "yes" of id 7 does not block the close, it only
    // leaves it unconfirmed, so confirmedCloses is 1.
    EXPECT_EQ(window.closes, 3);
    EXPECT_EQ(window.confirmedCloses, 1);
    EXPECT_EQ(window.ready, 1);
    // Even the unknown shell name stays away from the command handler: the "shell:" prefix alone
    // decides the route.
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(messages().empty());
}

TEST_F(BridgeTest, MalformedMessagesAreDroppedWithoutAnAnswer) {
    Bridge bridge = makeBridge();
    // Besides text that is no JSON object, these lack a usable id or command name. Without a
    // numeric id there is nothing to address an answer to, and the string "1" does not count as
    // one.
    for (const char* text : {"", "not json", "[1,2]", R"({"id":1})", R"({"id":1,"cmd":5})",
                             R"({"cmd":"rslog","args":{}})", R"({"id":"1","cmd":"rslog"})"})
        bridge.receive(text, self);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(messages().empty());
}

TEST_F(BridgeTest, EventsAndAnswersAreScriptsForThePagesReceive) {
    EXPECT_EQ(messageOf(Bridge::eventScript("guitar_xbox:update_progress", 42.37)),
              json({{"event", "guitar_xbox:update_progress"}, {"payload", 42.37}}));
    // Non-ASCII text and bytes that are not UTF-8 cannot break out of the call.
    const std::string script = Bridge::eventScript("e", std::string("\u2028\xff\");x("));
    // The lone 0xff byte is replaced by U+FFFD, which keeps the script valid UTF-8.
    EXPECT_EQ(script.find('\xff'), std::string::npos);
    // Getting the payload back whole shows that its quote was escaped; otherwise the string would
    // end there and the parse would throw.
    EXPECT_EQ(messageOf(script)["payload"], "\u2028\uFFFD\");x(");
}

TEST_F(BridgeTest, PageStateIsReportedOnlyWhenAStateFileIsGiven) {
    EXPECT_EQ(makeBridge().documentStartScript("P(text)").find("reportState"), std::string::npos);

    const auto path =
        std::filesystem::temp_directory_path() /
        ("tervane-page-state-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".jsonl");
    {
        // The block ends the Bridge before the file is read, so the check does not depend on when
        // the Bridge flushes or closes it.
        Bridge bridge = makeBridge(path.string());
        const std::string script = bridge.documentStartScript("P(text)");
        EXPECT_NE(script.find("reportState:true"), std::string::npos);
        // The argument is a JavaScript expression over the name text, placed as it stands in the
        // body of the page's post function.
        EXPECT_NE(script.find("post:function(text){P(text);}"), std::string::npos);
        bridge.receive(R"({"id":1,"cmd":"shell:state","args":{"screen":"home","tab":0}})", self);
        bridge.receive(R"({"id":2,"cmd":"shell:state","args":{"screen":"guitar_body_xb"}})", self);
    }
    std::vector<json> lines;
    {
        // Scoped so that the stream is closed before the file is removed, which Windows would
        // otherwise refuse.
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            lines.push_back(json::parse(line));
    }
    // Removed before the assertions, so a failing one does not leave the file behind.
    std::filesystem::remove(path);
    ASSERT_EQ(lines.size(), 2u);
    // Each line holds only the args of one report, without the id and command around them.
    EXPECT_EQ(lines[0], json({{"screen", "home"}, {"tab", 0}}));
    EXPECT_EQ(lines[1]["screen"], "guitar_body_xb");
}

// The value of the close question as each web view hands it: GTK the string,
// WebView2 its JSON. Only the page's "asked" keeps the window open.
TEST(CloseQuestion, OnlyThePagesAskedKeepsTheWindowOpen) {
    for (const std::string_view kept : {"asked", "\"asked\""})
        EXPECT_TRUE(Bridge::pageKeepsWindowOpen(kept)) << kept;
    // The match is exact: another case or an unbalanced quote closes the window, and so does an
    // empty or null value, as from a page that gave no answer.
    for (const std::string_view closes : {"close", "\"close\"", "", "null", "Asked", "\"asked"})
        EXPECT_FALSE(Bridge::pageKeepsWindowOpen(closes)) << closes;
}

TEST(PageFiles, TheBuiltPageIsEmbeddedWithItsTypes) {
    const auto index = embeddedPageFile("index.html");
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(index);
    const std::string html(index->begin(), index->end());
    EXPECT_NE(html.find("id=\"app\""), std::string::npos);
    for (const char* path :
         {"assets/index.js", "assets/style.css", "imgs/btn/btn_update.svg",
          "imgs/banner/guitar_body_xb.png", "fonts/AnekBangla-VariableFont_wdth_wght.ttf"})
        EXPECT_TRUE(embeddedPageFile(path)) << path;
    // Names are relative to the page's root and are not normalised: a parent step or a leading
    // slash finds nothing, although "index.html" itself exists.
    EXPECT_FALSE(embeddedPageFile("../CMakeLists.txt"));
    EXPECT_FALSE(embeddedPageFile("/index.html"));

    EXPECT_EQ(mimeTypeFor("index.html"), "text/html");
    EXPECT_EQ(mimeTypeFor("assets/index.js"), "text/javascript");
    EXPECT_EQ(mimeTypeFor("a/b.svg"), "image/svg+xml");
    EXPECT_EQ(mimeTypeFor("fonts/x.ttf"), "font/ttf");
    // A name without an extension falls back to the generic binary type.
    EXPECT_EQ(mimeTypeFor("noextension"), "application/octet-stream");
}

}  // namespace
}  // namespace tervane::window

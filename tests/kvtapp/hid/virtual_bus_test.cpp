// The virtual bus through the backend seam: what simulated devices and the
// hid_ layer rely on (paths, identity, blocking and time-outs, unplug,
// behaviour calls, frame timing, hot-plug notices).
#include <chrono>
#include <thread>

#include "fakes.h"
#include "wait.h"

namespace kvtapp::hid::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The tests stand on both sides of a simulated device: plug(), unplug() and DeviceIo act for the
// device, while calls through be() act for the host that opens, reads and writes it. A result on
// one side is checked against what was done on the other.
Backend& be() {
    return backend();
}

class VirtualBus_ : public VirtualBusTest {};

TEST_F(VirtualBus_, GeneratedPathsAreLowerCaseWindowsInterfacePaths) {
    // An mi of -1 leaves out the interface part, 0 gives "mi_00" and 0x1c gives "mi_1c". Ids are
    // padded to four hex digits, so 0x0001 appears as "pid_0001".
    struct Case {
        std::uint16_t vid, pid;
        int mi;
        std::string key;
    };
    const Case cases[] = {
        {0x0F0D, 0x018E, -1, "hid#vid_0f0d&pid_018e#"},
        {0x2F24, 0x0001, 0, "hid#vid_2f24&pid_0001&mi_00#"},
        {0x0351, 0x00AB, 0x1c, "hid#vid_0351&pid_00ab&mi_1c#"},
    };
    for (const auto& c : cases) {
        std::string path;
        plug(deviceSpec(c.vid, c.pid, c.mi), &path);
        // With a start position of 0, rfind can match at index 0 alone, which makes this a
        // starts-with check.
        EXPECT_EQ(path.rfind("\\\\?\\", 0), 0u) << path;
        EXPECT_NE(path.find(c.key), std::string::npos) << path;
        EXPECT_NE(path.find("#{4d1e55b2-f16f-11cf-88cb-001111000030}"), std::string::npos);
        for (char ch : path)
            EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << path;
    }
    // The earlier devices stay plugged while later ones are added, so the count is 3 only if the
    // bus held none when the test began.
    EXPECT_EQ(virtualBus().pluggedPaths().size(), 3u);
}

TEST_F(VirtualBus_, ReplugKeepsThePathAndTwinsGetTheirOwn) {
    std::string a, b;
    plug(deviceSpec(0x1234, 0x5678), &a);
    plug(deviceSpec(0x1234, 0x5678), &b);
    EXPECT_NE(a, b);
    ASSERT_TRUE(virtualBus().unplug(a));
    // The path is free after the first unplug, so a second one reports false instead of succeeding
    // quietly.
    EXPECT_FALSE(virtualBus().unplug(a));
    std::string again;
    // The twin at b is still plugged here, so the same ids must get back the freed path a, not b
    // and not a third path.
    plug(deviceSpec(0x1234, 0x5678), &again);
    EXPECT_EQ(again, a);
    // An explicit path already plugged (in any case) is refused.
    auto spec = deviceSpec(1, 2);
    spec.path = b;
    for (auto& ch : spec.path)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // An empty string is the refusal. The ids 1 and 2 differ from those of the device at b, so the
    // clash comes from the path alone.
    EXPECT_EQ(virtualBus().plug(spec, std::make_shared<FakeDevice>()), "");
}

TEST_F(VirtualBus_, IdentityCapsAndStringsThroughTheSeam) {
    // The numbers differ from one another (interface 2, usage page 1, usage 5, lengths 32, 9 and
    // 4, report id 7), so a mix-up between two fields shows as a wrong value below.
    auto spec = deviceSpec(0x0F0D, 0x018E, 2, 1, 5);
    spec.versionNumber = 0x0203;
    spec.inputReportLength = 32;
    spec.outputReportLength = 9;
    spec.featureReportLength = 4;
    spec.outputValueCapReportId = 7;
    spec.product = L"Guitar";
    spec.manufacturer = L"Tervane";
    spec.indexedStrings = {L"one", L"two"};
    std::string path;
    plug(spec, &path);

    // Both flags are false here, whereas the tests that read or write pass true for the second.
    // Identity, capabilities and strings must be available on such a handle too.
    OsHandle h = be().open(path, false, false);
    ASSERT_NE(h, nullptr);
    Attributes a;
    ASSERT_TRUE(be().getAttributes(h, &a));
    EXPECT_EQ(a.vendorId, 0x0F0D);
    EXPECT_EQ(a.productId, 0x018E);
    EXPECT_EQ(a.versionNumber, 0x0203);
    Caps caps;
    ASSERT_TRUE(be().getCaps(h, &caps));
    EXPECT_EQ(caps.usagePage, 1);
    EXPECT_EQ(caps.usage, 5);
    EXPECT_EQ(caps.inputReportLength, 32);
    EXPECT_EQ(caps.outputReportLength, 9);
    EXPECT_EQ(caps.featureReportLength, 4);
    std::uint8_t id = 0;
    ASSERT_TRUE(be().getOutputValueCapReportId(h, &id));
    EXPECT_EQ(id, 7);
    wchar_t text[16] = {};
    // The size is in bytes, not characters: sizeof gives 32 for these 16 elements where wchar_t
    // has two bytes.
    ASSERT_TRUE(be().getProductString(h, text, sizeof text));
    EXPECT_EQ(std::wstring(text), L"Guitar");
    // Indexed strings count from 1, so index 2 is the second entry and 3 is already past the end
    // of the two.
    ASSERT_TRUE(be().getIndexedString(h, 2, text, sizeof text));
    EXPECT_EQ(std::wstring(text), L"two");
    EXPECT_FALSE(be().getIndexedString(h, 3, text, sizeof text));
    EXPECT_FALSE(be().getSerialNumberString(h, text, sizeof text));  // none
    be().close(h);

    // Paths open without regard to case, as on Windows; unknown ones do not.
    std::string upper = path;
    for (auto& ch : upper)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    h = be().open(upper, true, false);
    EXPECT_NE(h, nullptr);
    be().close(h);
    // One extra character is enough to miss, so a path must match in full and not just by its
    // beginning.
    EXPECT_EQ(be().open(path + "x", true, false), nullptr);
    EXPECT_EQ(be().lastError(), win_error::kFileNotFound);
}

TEST_F(VirtualBus_, SynchronousReadTimesOutWithTheTimeoutCode) {
    std::string path;
    plug(deviceSpec(1, 2), &path);
    OsHandle h = be().open(path, true, false);
    ASSERT_NE(h, nullptr);
    std::uint8_t buf[65];
    // Starts at a value no read here would give, so the check for 0 shows that a failed read still
    // sets the count.
    unsigned long n = 99;
    const auto t0 = Clock::now();
    EXPECT_FALSE(be().readFile(h, buf, sizeof buf, &n, 30));
    EXPECT_GE(Clock::now() - t0, milliseconds(30));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(be().lastError(), win_error::kTimeout);
    // A buffer shorter than the input report is refused, as Windows does.
    EXPECT_FALSE(be().readFile(h, buf, 10, &n, 0));
    // The queue is still empty, so an error other than kTimeout shows that the size check (10
    // bytes against a report of 65) comes before the wait.
    EXPECT_EQ(be().lastError(), win_error::kInvalidUserBuffer);
    be().close(h);
}

TEST_F(VirtualBus_, WriteReachesTheBehaviourWhichAnswers) {
    std::string path;
    auto fake = plug(deviceSpec(1, 2), &path);
    fake->onReport = [](const Bytes& r, DeviceIo& io) {
        Bytes answer(65, 0);
        // The answer is derived from the written byte: 0x41 goes out and 0x42 must come back, so a
        // stale or echoed report would not pass.
        answer[1] = std::uint8_t(r[1] + 1);
        io.queueInput({answer[0], answer[1]});  // padded to 65 by the bus
    };
    OsHandle h = be().open(path, true, false);
    Bytes out(65, 0);
    out[1] = 0x41;
    unsigned long written = 0;
    ASSERT_TRUE(be().writeFile(h, out.data(), 65, &written));
    EXPECT_EQ(written, 65u);
    std::uint8_t in[65];
    unsigned long n = 0;
    ASSERT_TRUE(be().readFile(h, in, sizeof in, &n, 1000));
    EXPECT_EQ(n, 65u);
    EXPECT_EQ(in[1], 0x42);
    ASSERT_EQ(fake->writes().size(), 1u);
    // A short write is refused (Windows wants the full output report).
    EXPECT_FALSE(be().writeFile(h, out.data(), 64, &written));
    EXPECT_EQ(be().lastError(), win_error::kInvalidUserBuffer);
    // The next write has the full 65 bytes, so it passes the length check and the device itself
    // turns it down, which has an error code of its own.
    fake->acceptWrites = false;
    EXPECT_FALSE(be().writeFile(h, out.data(), 65, &written));
    EXPECT_EQ(be().lastError(), win_error::kGenFailure);
    be().close(h);
}

// A behaviour that uses the bus itself: this deadlocks if a bus lock is held
// while a behaviour runs.
class Reentrant : public FakeDevice {
public:
    bool onWrite(const std::uint8_t* data, std::size_t length, DeviceIo& io) override {
        // Asks the bus for its list from inside a write that the bus is delivering, which is the
        // call that would hang.
        seen = virtualBus().pluggedPaths().size();
        io.queueInput(Bytes(data, data + length));
        return true;
    }
    std::size_t seen = 0;
};

TEST_F(VirtualBus_, BehavioursRunWithoutTheBusLock) {
    auto fake = std::make_shared<Reentrant>();
    const std::string path = virtualBus().plug(deviceSpec(1, 2), fake);
    OsHandle h = be().open(path, true, false);
    Bytes out(65, 3);
    unsigned long n = 0;
    ASSERT_TRUE(be().writeFile(h, out.data(), 65, &n));
    // The value starts at 0, so 1 shows both that onWrite ran before writeFile returned and that
    // it saw its own device still plugged.
    EXPECT_EQ(fake->seen, 1u);
    be().close(h);
}

TEST_F(VirtualBus_, UnplugWakesABlockedReadAndFailsEveryLaterCall) {
    std::string path;
    plug(deviceSpec(1, 2), &path);
    OsHandle h = be().open(path, true, false);
    // Atomic because the test thread looks at it while the reader runs. The plain ok and error are
    // read after join(), which orders those accesses.
    std::atomic<bool> done{false};
    std::uint32_t error = 0;
    bool ok = true;
    std::thread reader([&] {
        std::uint8_t buf[65];
        unsigned long n;
        ok = be().readFile(h, buf, sizeof buf, &n);  // no time-out
        // Fetched on the thread that made the call, since Win32 keeps the last error per thread.
        error = be().lastError();
        done = true;
    });
    // Gives the reader time to block. If it starts later than this, it finds the device gone and
    // fails with the same error, so the delay affects what is exercised and not the expected
    // result.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(done);
    ASSERT_TRUE(virtualBus().unplug(path));
    reader.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, win_error::kDeviceNotConnected);

    // The handle outlives the device: calls on it fail with an error, and it still has to be
    // closed at the end.
    Bytes out(65, 0);
    unsigned long n;
    EXPECT_FALSE(be().writeFile(h, out.data(), 65, &n));
    EXPECT_EQ(be().lastError(), win_error::kDeviceNotConnected);
    EXPECT_FALSE(be().setOutputReport(h, out.data(), 65));
    EXPECT_EQ(be().lastError(), win_error::kDeviceNotConnected);
    // Describes the error left by setOutputReport just above. The returned text must be handed
    // back through freeErrorText.
    wchar_t* text = be().formatLastError();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text), L"The device is not connected.");
    be().freeErrorText(text);
    be().close(h);
}

TEST_F(VirtualBus_, OverlappedReadTimesOutStaysPendingUntilCancelled) {
    std::string path;
    plug(deviceSpec(1, 2), &path);
    OsHandle h = be().open(path, true, true);
    auto read = be().createAsyncRead(h);
    std::uint8_t buf[65] = {};
    EXPECT_EQ(read->start(buf, sizeof buf), IoStart::kPending);
    // A wait that runs out leaves the read pending, so the second wait continues the same read
    // without another start(). The buffer must stay alive until the read completes.
    EXPECT_FALSE(read->wait(10));
    EXPECT_FALSE(read->wait(10));
    // Cancelling completes the read with the aborted error.
    be().cancelIo(h);
    // True from wait() means that the read has finished, not that it succeeded; collect() tells
    // which.
    EXPECT_TRUE(read->wait(100));  // cancelled reads complete
    std::size_t n = 1;
    EXPECT_FALSE(read->collect(&n));
    EXPECT_EQ(be().lastError(), win_error::kOperationAborted);
    be().close(h);
}

TEST_F(VirtualBus_, OverlappedReadCollectsAReportQueuedLater) {
    std::string path;
    auto fake = plug(deviceSpec(1, 2), &path);
    DeviceIo* io = nullptr;
    // A write is used just to get hold of the DeviceIo, so that a report can be queued later,
    // outside a behaviour call.
    fake->onReport = [&io](const Bytes&, DeviceIo& d) { io = &d; };
    OsHandle h = be().open(path, true, true);
    Bytes out(65, 0);
    unsigned long n;
    // Immediate completion means the behaviour has already run, so io is set before the device
    // thread uses it.
    ASSERT_EQ(be().startWrite(h, out.data(), 65, &n), IoStart::kCompleted);
    ASSERT_NE(io, nullptr);
    auto read = be().createAsyncRead(h);
    std::uint8_t buf[65] = {};
    ASSERT_EQ(read->start(buf, sizeof buf), IoStart::kPending);
    EXPECT_FALSE(read->wait(5));
    std::thread device([io] {
        std::this_thread::sleep_for(milliseconds(10));
        io->queueInput({0x00, 0xAB, 0xCD});
    });
    EXPECT_TRUE(read->wait(2000));
    device.join();
    std::size_t got = 0;
    ASSERT_TRUE(read->collect(&got));
    // Three bytes were queued, but the count is the full input report length because of the
    // padding.
    EXPECT_EQ(got, 65u);
    EXPECT_EQ(buf[1], 0xAB);
    EXPECT_EQ(buf[2], 0xCD);
    // Unplugging completes a pending read with the not-connected error.
    ASSERT_EQ(read->start(buf, sizeof buf), IoStart::kPending);
    // The same read object was started again after collect(), so one object serves several reads
    // in turn.
    virtualBus().unplug(path);
    EXPECT_TRUE(read->wait(2000));
    EXPECT_FALSE(read->collect(&got));
    EXPECT_EQ(be().lastError(), win_error::kDeviceNotConnected);
    be().close(h);
}

TEST_F(VirtualBus_, UnplugSoonLetsTheLastAnswerBeReadFirst) {
    std::string path;
    auto fake = plug(deviceSpec(1, 2), &path);
    fake->onReport = [](const Bytes&, DeviceIo& io) {
        // The answer is queued before the unplug is asked for, and it must survive the removal
        // that follows the call.
        io.queueInput({0, 0x55});
        io.unplugSoon();
        EXPECT_FALSE(io.unplugged());  // not while the call runs
    };
    OsHandle h = be().open(path, true, false);
    Bytes out(65, 0);
    unsigned long n;
    ASSERT_TRUE(be().writeFile(h, out.data(), 65, &n));
    std::uint8_t in[65];
    ASSERT_TRUE(be().readFile(h, in, 65, &n, 1000));
    EXPECT_EQ(in[1], 0x55);
    EXPECT_TRUE(virtualBus().pluggedPaths().empty());
    // The one queued report has been taken, so this read fails with the not-connected error
    // instead of waiting for its time-out.
    EXPECT_FALSE(be().readFile(h, in, 65, &n, 1000));
    EXPECT_EQ(be().lastError(), win_error::kDeviceNotConnected);
    be().close(h);
}

TEST_F(VirtualBus_, HotplugNoticesArriveInOrderOnABusThread) {
    struct Seen {
        std::mutex m;
        std::vector<std::pair<std::string, bool>> notices;
        std::vector<std::thread::id> threads;
    };
    // Shared with the listener, which holds its own reference, so a notice that arrives after the
    // test has returned still finds valid storage.
    auto seen = std::make_shared<Seen>();
    // Ids of this test only: notices of earlier tests may still be on their way.
    virtualBus().setHotplugListener([seen](const std::string& name, bool arrived) {
        // Ids 0xABC1 and 0xABC2 give "vid_abc1" and "vid_abc2", and both contain this text.
        if (name.find("vid_abc") == std::string::npos)
            return;
        std::lock_guard<std::mutex> lock(seen->m);
        seen->notices.emplace_back(name, arrived);
        seen->threads.push_back(std::this_thread::get_id());
    });
    std::string a, b;
    plug(deviceSpec(0xABC1, 2), &a);
    plug(deviceSpec(0xABC2, 4), &b);
    virtualBus().unplug(a);
    virtualBus().unplug(b);
    // The lock is taken anew for each check and released between checks, so the bus thread can add
    // notices while the test waits.
    ASSERT_TRUE(tervane::test::waitFor([&] {
        std::lock_guard<std::mutex> lock(seen->m);
        return seen->notices.size() == 4;
    }));
    std::lock_guard<std::mutex> lock(seen->m);
    const std::vector<std::pair<std::string, bool>> expected = {
        {a, true}, {b, true}, {a, false}, {b, false}};
    // Compares the whole sequence, so both arrivals must come before both removals, each with the
    // path that plug() gave.
    EXPECT_EQ(seen->notices, expected);
    for (auto id : seen->threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace kvtapp::hid::test

// The hid_ exports against the virtual bus: the edge cases that matter, as
// tables where the cases share a shape.
#include <chrono>
#include <cstring>
#include <thread>

#include "fakes.h"
#include "hid/hid_internal.h"

namespace kvtapp::hid::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The fixture empties the bus before and after each test, so a test plugs just what it needs and
// may leave devices plugged when it ends.
class Hid : public VirtualBusTest {};

// Opens the device at `path` and closes it at the end of the scope.
struct Open {
    // A failed open leaves dev null, which hid_close accepts, so tests can check dev after
    // construction. Don't copy an Open: both copies would close the same handle.
    explicit Open(const std::string& path) : dev(hid_open_path(path.c_str())) {}
    ~Open() { hid_close(dev); }
    hid_device* dev;
};

std::string upper(std::string s) {
    for (auto& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Copies the entries but not the strings they point to, so read those before hid_free_enumeration.
// A null list gives an empty vector.
std::vector<hid_device_info> listOf(hid_device_info* devs) {
    std::vector<hid_device_info> out;
    for (auto* d = devs; d; d = d->next)
        out.push_back(*d);
    return out;
}

TEST_F(Hid, EnumerateFiltersByIdsWithZeroAsAny) {
    plug(deviceSpec(0x0F0D, 0x018E, 0, 1, 5));
    plug(deviceSpec(0x0F0D, 0x018F));
    plug(deviceSpec(0x2F24, 0x0001, 1));
    struct Case {
        unsigned short vid, pid;
        std::size_t count;
    };
    // A zero on either side matches anything: {0x0F0D, 0} finds the first two devices, {0, 0x0001}
    // just the third. Two ids that exist, but on different devices, find nothing.
    const Case cases[] = {
        {0, 0, 3},           {0x0F0D, 0, 2},      {0, 0x0001, 1},
        {0x0F0D, 0x018F, 1}, {0x0F0D, 0x0001, 0}, {0x1234, 0, 0},
    };
    for (const auto& c : cases) {
        hid_device_info* devs = hid_enumerate(c.vid, c.pid);
        EXPECT_EQ(listOf(devs).size(), c.count) << std::hex << c.vid << ":" << c.pid;
        // No match must be a null list, not a list with a blank entry.
        if (c.count == 0) {
            EXPECT_EQ(devs, nullptr);
        }
        hid_free_enumeration(devs);
    }
}

TEST_F(Hid, EnumerationEntryCarriesIdentityStringsAndCapabilities) {
    auto spec = deviceSpec(0x0F0D, 0x018E, 2, 1, 5);
    spec.versionNumber = 0x0110;
    spec.serialNumber = L"SN1";
    spec.manufacturer = L"Tervane";
    std::string path;
    plug(spec, &path);
    hid_device_info* devs = hid_enumerate(0x0F0D, 0x018E);
    ASSERT_NE(devs, nullptr);
    // The filter names the one plugged device, so a second entry would mean it was listed twice.
    EXPECT_EQ(devs->next, nullptr);
    EXPECT_EQ(std::string(devs->path), path);
    EXPECT_EQ(devs->vendor_id, 0x0F0D);
    EXPECT_EQ(devs->product_id, 0x018E);
    EXPECT_EQ(devs->release_number, 0x0110);
    ASSERT_NE(devs->serial_number, nullptr);
    EXPECT_EQ(std::wstring(devs->serial_number), L"SN1");
    ASSERT_NE(devs->manufacturer_string, nullptr);
    EXPECT_EQ(std::wstring(devs->manufacturer_string), L"Tervane");
    EXPECT_EQ(devs->product_string, nullptr);  // the device has none
    EXPECT_EQ(devs->usage_page, 1);
    EXPECT_EQ(devs->usage, 5);
    EXPECT_EQ(devs->interface_number, 2);
    hid_free_enumeration(devs);
}

// The digits are read as hexadecimal up to the first character that is not a digit: mi_1F gives
// 31, and mi_02&col01 gives 2. With no digit after mi_, or no mi_ at all, the number is -1, which
// keeps it apart from a real interface 0.
TEST_F(Hid, InterfaceNumberIsTheHexNumberAfterMi) {
    struct Case {
        const char* middle;
        int expected;
    };
    const Case cases[] = {
        {"vid_1111&pid_0001", -1},
        {"vid_1111&pid_0002&mi_00", 0},
        {"vid_1111&pid_0003&mi_0a", 10},
        {"vid_1111&pid_0004&mi_1F", 31},
        {"vid_1111&pid_0005&mi_", -1},
        {"vid_1111&pid_0006&mi_zz", -1},
        {"vid_1111&pid_0007&mi_02&col01", 2},
    };
    for (const auto& c : cases) {
        // deviceSpec leaves interfaceNumber at -1, so a number of 0 or more in the result can only
        // come from the path set below.
        auto spec = deviceSpec(0x1111, 0);
        spec.path = std::string("\\\\?\\hid#") + c.middle +
                    "#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
        plug(spec);
    }
    hid_device_info* devs = hid_enumerate(0x1111, 0);
    const auto list = listOf(devs);
    // The loop below pairs entry i with case i. That needs equal counts, and an enumeration that
    // keeps the order of plugging.
    ASSERT_EQ(list.size(), std::size(cases));
    for (std::size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(list[i].interface_number, cases[i].expected) << cases[i].middle;
    hid_free_enumeration(devs);
}

TEST_F(Hid, OpenSelectsByModeAndMisses) {
    // Two interfaces of one device: the first is no game pad.
    std::string first, pad;
    plug(deviceSpec(0x0351, 0x0001, 0, 0xFF00, 1), &first);
    plug(deviceSpec(0x0351, 0x0001, 1, 1, 5), &pad);
    std::string other;
    plug(deviceSpec(0x0351, 0x0002, 0, 0xFF00, 1), &other);
    struct Case {
        unsigned short vid, pid, mode;
        const std::string* expected;  // null: no device
    };
    // Modes 0 and 2 take the first interface with matching ids, while mode 5 also asks for usage
    // page 1 and usage 5. So 0351:0001 opens the second interface in mode 5, and 0351:0002 opens
    // nothing.
    const Case cases[] = {
        {0x0351, 0x0001, 0, &first}, {0x0351, 0x0001, 2, &first},
        {0x0351, 0x0001, 5, &pad},   {0x0351, 0x0002, 5, nullptr},  // no usage page 1 / usage 5
        {0, 0, 0, nullptr},                                         // 0 matches only 0 here
        {0x0351, 0, 0, nullptr},     {0x9999, 0x0001, 0, nullptr},
    };
    for (const auto& c : cases) {
        hid_device* dev = hid_open(c.vid, c.pid, c.mode, 0);
        if (!c.expected) {
            EXPECT_EQ(dev, nullptr) << c.vid << ":" << c.pid << " mode " << c.mode;
            continue;
        }
        ASSERT_NE(dev, nullptr) << c.vid << ":" << c.pid << " mode " << c.mode;
        unsigned short vid = 0, pid = 0, usage = 0, page = 0;
        EXPECT_EQ(hid_getVidAndPid(dev, &vid, &pid, &usage, &page), 0);
        // Vendor and product id are the same for both interfaces of 0351:0001, so only the usage
        // pair shows which one was opened.
        const bool isPad = usage == 5 && page == 1;
        EXPECT_EQ(isPad, c.expected == &pad);
        hid_close(dev);
    }
}

TEST_F(Hid, OpenModeOneChoosesByFlashId) {
    // Both devices carry the same ids and differ only in the chip id they answer. Asking for
    // 0x0064 must therefore pass over the first, which answers 0x0377.
    virtualBus().plug(deviceSpec(0x0351, 0x0001), chipAnswering(0x0377));
    auto second = chipAnswering(0x0064);
    virtualBus().plug(deviceSpec(0x0351, 0x0001), second);
    hid_device* dev = hid_open(0x0351, 0x0001, 1, 0x0064);
    ASSERT_NE(dev, nullptr);
    // The chosen device's record was opened anew: ask again.
    EXPECT_EQ(hid_getFlashId(dev), 0x0064);
    hid_close(dev);
    // Matching ids are not enough in mode 1: when no chip answers with the wanted id, the open
    // fails instead of falling back to the first device.
    EXPECT_EQ(hid_open(0x0351, 0x0001, 1, 0x0401), nullptr);
}

TEST_F(Hid, OpenByIdMatchesAllFour) {
    plug(deviceSpec(0x0F0D, 0x0001, 0, 0xFF00, 1));
    plug(deviceSpec(0x0F0D, 0x0001, 1, 0x0001, 5));
    // The usage comes before the usage page in this call, so 5, 1 means usage 5 on page 1. The
    // first interface has usage 1 on page 0xFF00 and must be passed over.
    hid_device* dev = hid_openById(0x0F0D, 0x0001, 5, 1);
    ASSERT_NE(dev, nullptr);
    unsigned short usage = 0, page = 0;
    // Null may be passed for the values the caller doesn't want.
    hid_getVidAndPid(dev, nullptr, nullptr, &usage, &page);
    EXPECT_EQ(usage, 5);
    EXPECT_EQ(page, 1);
    hid_close(dev);
    // These two calls each change one value, first the page and then the product id, to show that
    // each takes part in the match.
    EXPECT_EQ(hid_openById(0x0F0D, 0x0001, 5, 2), nullptr);
    EXPECT_EQ(hid_openById(0x0F0D, 0x0002, 5, 1), nullptr);
}

TEST_F(Hid, OverlappedModeOnlyForLowerCaseTargetIds) {
    struct Case {
        std::uint16_t vid, pid;
        bool upperCasePath;
        bool overlapped;
    };
    const Case cases[] = {
        {0x0F0D, 0x018E, false, true},  {0x0F0D, 0x018F, false, true},
        {0x0F0D, 0x018E, true, false},  // the match is case-sensitive
        {0x0F0D, 0x0190, false, false}, {0x2F24, 0x0001, false, false},
    };
    for (const auto& c : cases) {
        std::string path;
        plug(deviceSpec(c.vid, c.pid), &path);
        // The bus still finds the device under the upper-case path, so the open succeeds and only
        // the choice of overlapped mode changes.
        Open open(c.upperCasePath ? upper(path) : path);
        ASSERT_NE(open.dev, nullptr) << path;
        EXPECT_EQ(isOverlapped(open.dev), c.overlapped) << path;
        EXPECT_NE(osHandleOf(open.dev), nullptr);
        // The device goes away while its handle is still open; the destructor closes the handle
        // just after, at the end of the loop body. Unplugging here keeps each case to a single
        // device.
        virtualBus().unplug(path);
    }
}

TEST_F(Hid, OpenPathFailsOnUnknownPaths) {
    EXPECT_EQ(hid_open_path("\\\\?\\hid#vid_dead&pid_beef#0#{x}"), nullptr);
    EXPECT_EQ(hid_open_path(nullptr), nullptr);
}

TEST_F(Hid, ReadTimeoutStripsAZeroReportId) {
    struct Case {
        Bytes report;
        Bytes expected;
    };
    // Input reports of 5 bytes; the bus pads shorter ones.
    const Case cases[] = {
        {{0x00, 1, 2, 3, 4}, {1, 2, 3, 4}},
        {{0x05, 1, 2, 3, 4}, {0x05, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        auto spec = deviceSpec(0x0F0D, 0x018E);
        spec.inputReportLength = 5;
        DeviceIo* io = nullptr;
        std::string path;
        auto fake = plug(spec, &path);
        // The fake sees its DeviceIo only inside a callback, so the test keeps the pointer and
        // makes one write to obtain it. Later reports can then be queued at a chosen moment, for
        // as long as the device stays plugged.
        fake->onReport = [&io](const Bytes&, DeviceIo& d) { io = &d; };
        Open open(path);
        ASSERT_NE(open.dev, nullptr);
        Bytes out(65, 0);
        unsigned long n;
        ASSERT_EQ(hid_WriteFile(open.dev, out.data(), 65, &n), 1);  // to reach io
        ASSERT_NE(io, nullptr);
        io->queueInput(c.report);
        unsigned char buf[16];
        // The filler differs from the bytes in the reports, so a match proves that the read wrote
        // them.
        std::memset(buf, 0xEE, sizeof buf);
        const int got = hid_read_timeout(open.dev, buf, sizeof buf, 1000);
        ASSERT_EQ(got, int(c.expected.size()));
        EXPECT_EQ(Bytes(buf, buf + got), c.expected);
        // A caller's buffer shorter than the report gets what fits.
        io->queueInput(c.report);
        unsigned char two[2];
        // A stripped report id doesn't count against the caller's length: 00 01 02 03 04 read into
        // two bytes still returns 2 and starts with 1.
        EXPECT_EQ(hid_read_timeout(open.dev, two, 2, 1000), 2);
        EXPECT_EQ(two[0], c.expected[0]);
        virtualBus().unplug(path);
    }
}

TEST_F(Hid, ReadTimeoutLeavesTheReadPendingAcrossCalls) {
    DeviceIo* io = nullptr;
    std::string path;
    auto fake = plug(deviceSpec(0x0F0D, 0x018E), &path);
    fake->onReport = [&io](const Bytes&, DeviceIo& d) { io = &d; };
    Open open(path);
    Bytes out(65, 0);
    unsigned long n;
    ASSERT_EQ(hid_WriteFile(open.dev, out.data(), 65, &n), 1);
    unsigned char buf[65];
    const auto t0 = Clock::now();
    EXPECT_EQ(hid_read_timeout(open.dev, buf, sizeof buf, 20), 0);
    // One millisecond below the timeout, to leave room for timer rounding.
    EXPECT_GE(Clock::now() - t0, milliseconds(19));
    // The timed-out call leaves its read running, and the flag tells the next call to wait for
    // that read instead of starting another. A second read could take a later report while the
    // first one's data was lost.
    EXPECT_EQ(open.dev->read_pending, 1);
    io->queueInput({0x00, 0x77});
    // The two queued bytes are padded to a full report of 65, and dropping the zero id leaves 64.
    EXPECT_EQ(hid_read_timeout(open.dev, buf, sizeof buf, 1000), 64);
    EXPECT_EQ(buf[0], 0x77);
    EXPECT_EQ(open.dev->read_pending, 0);
    // After an unplug the error is recorded in the system's words.
    virtualBus().unplug(path);
    EXPECT_EQ(hid_read_timeout(open.dev, buf, sizeof buf, 10), -1);
    ASSERT_NE(hid_error(open.dev), nullptr);
    EXPECT_EQ(std::wstring(hid_error(open.dev)), L"The device is not connected.");
}

TEST_F(Hid, ReadFileOnASilentOverlappedDeviceReturnsZeroAfterTenMs) {
    std::string path;
    plug(deviceSpec(0x0F0D, 0x018F), &path);
    Open open(path);
    ASSERT_TRUE(isOverlapped(open.dev));
    unsigned char buf[65];
    // Starts as a nonzero value, so the check for 0 below shows that the count is written even
    // when no report came.
    unsigned long n = 1234;
    const auto t0 = Clock::now();
    EXPECT_EQ(hid_ReadFile(open.dev, buf, sizeof buf, &n), 0);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(n, 0u);
    EXPECT_GE(took, milliseconds(9));
    // The bound is wide enough for a loaded machine and still shows that the call doesn't wait for
    // a report without limit.
    EXPECT_LT(took, milliseconds(500));
}

TEST_F(Hid, ReadFileAndWriteFileSynchronous) {
    std::string path;
    auto fake = plug(deviceSpec(0x2F24, 0x0001), &path);
    // The callback runs inside hid_WriteFile, so the echo is already queued when the read starts
    // and the synchronous read has something to return.
    fake->onReport = [](const Bytes& r, DeviceIo& io) { io.queueInput(r); };  // echo
    Open open(path);
    ASSERT_FALSE(isOverlapped(open.dev));
    Bytes out(65, 0);
    out[1] = 0x42;
    unsigned long n = 0;
    EXPECT_EQ(hid_WriteFile(open.dev, out.data(), 65, &n), 1);
    EXPECT_EQ(n, 65u);
    unsigned char in[65];
    EXPECT_EQ(hid_ReadFile(open.dev, in, 65, &n), 1);
    EXPECT_EQ(n, 65u);
    EXPECT_EQ(in[1], 0x42);  // the report id stays in a plain read
    // A write must carry the full output report: 10 bytes of 65 are refused, not padded.
    EXPECT_EQ(hid_WriteFile(open.dev, out.data(), 10, &n), 0);  // short report
}

TEST_F(Hid, FlashIdInBothModes) {
    // Reply bytes 5..7 are 0x03 0xB0 0x12: a synchronous read yields 0x03B0;
    // the overlapped read drops the zero report id, so bytes 5 and 6 of the
    // buffer are reply bytes 6 and 7.
    struct Case {
        std::uint16_t pid;
        bool answers;
        unsigned short expected;
    };
    const Case cases[] = {
        {0x0001, true, 0x03B0},
        {0x018E, true, 0xB012},
        {0x018F, false, 0},  // silent overlapped device: 0 after 10 ms
    };
    for (const auto& c : cases) {
        // Uses the bus directly, because the fixture's plug creates its own plain FakeDevice and
        // could not take one that is already set to answer.
        auto fake = c.answers ? chipAnswering(0x03B0) : std::make_shared<FakeDevice>();
        const std::string path = virtualBus().plug(deviceSpec(0x0F0D, c.pid), fake);
        Open open(path);
        ASSERT_NE(open.dev, nullptr);
        EXPECT_EQ(hid_getFlashId(open.dev), c.expected) << std::hex << c.pid;
        // One request per call, also when the device stays silent: there is no retry.
        ASSERT_EQ(fake->writes().size(), 1u);
        const Bytes request = fake->writes()[0];
        EXPECT_EQ(request.size(), 65u);
        // The request starts with a zero report id, then A5, the command E1, 5A and 1E, the
        // complement of E1.
        EXPECT_EQ(Bytes(request.begin(), request.begin() + 6),
                  (Bytes{0x00, 0xA5, 0xE1, 0x5A, 0x1E, 0x00}));
        virtualBus().unplug(path);
    }
}

TEST_F(Hid, FlashIdOnASynchronousDeviceWaitsForTheAnswer) {
    auto fake = std::make_shared<FakeDevice>();
    DeviceIo* io = nullptr;
    std::atomic<bool> written{false};
    // The pointer is stored before the atomic flag is set. The device thread reads the pointer
    // only after it has seen the flag, so it never uses an unset one.
    fake->onReport = [&](const Bytes&, DeviceIo& d) {
        io = &d;
        written = true;
    };
    const std::string path = virtualBus().plug(deviceSpec(0x0351, 0x0001), fake);
    Open open(path);
    std::thread device([&] {
        while (!written)
            std::this_thread::sleep_for(milliseconds(1));
        // Well beyond the 10 ms after which an overlapped read gives up, so a call that returned
        // early would yield 0 and fail both checks below.
        std::this_thread::sleep_for(milliseconds(50));
        io->queueInput({0x00, 0xA5, 0xE1, 0x5A, 0x1E, 0x04, 0x01});
    });
    // Taken before the request goes out, so the device's whole 50 ms pause falls inside the
    // measured time.
    const auto t0 = Clock::now();
    EXPECT_EQ(hid_getFlashId(open.dev), 0x0401);
    EXPECT_GE(Clock::now() - t0, milliseconds(45));
    // The thread uses io and written by reference, so it must end before they go out of scope.
    device.join();
}

TEST_F(Hid, DeviceClassTag) {
    std::string path;
    plug(deviceSpec(1, 2), &path);
    Open open(path);
    EXPECT_EQ(hid_getDeviceClass(open.dev), -1);  // fresh handle
    EXPECT_STREQ(hid_getDevicePath(open.dev), "");
    struct Case {
        short high, low;
        int expected;
    };
    // The result is high shifted up by 16, OR-ed with the sign-extended low. So 0x0102 and 0xFFFE
    // give 0x01020000 | 0xFFFFFFFE = 0xFFFFFFFE, and the high part is lost. The pair -1, -1 gives
    // -1, the same as a fresh handle, so a caller can't tell these two apart.
    const Case cases[] = {
        {0, 0, 0},
        {1, 2, 0x00010002},
        {0x1234, 0x7FFF, 0x12347FFF},
        {0, short(0x8000), int(0xFFFF8000)},  // class low >= 0x8000 fills the top
        {0x0102, short(0xFFFE), int(0xFFFFFFFE)},
        {-1, -1, -1},
        {short(0x8000), 0, int(0x80000000)},
    };
    for (const auto& c : cases) {
        hid_setDeviceClass(open.dev, "abc", 3, c.high, c.low);
        EXPECT_EQ(hid_getDeviceClass(open.dev), c.expected) << c.high << "," << c.low;
    }
    EXPECT_STREQ(hid_getDevicePath(open.dev), "abc");
    // 127 bytes fit (terminated); 128 or more store nothing at all.
    const std::string longest(127, 'p');
    hid_setDeviceClass(open.dev, longest.c_str(), 127, 3, 4);
    EXPECT_EQ(std::string(hid_getDevicePath(open.dev)), longest);
    const std::string tooLong(200, 'q');
    // A refused call changes neither the path nor the class values, so 3 and 4 from the call
    // before are still there: 0x00030004.
    hid_setDeviceClass(open.dev, tooLong.c_str(), 128, 5, 6);
    EXPECT_EQ(std::string(hid_getDevicePath(open.dev)), longest);
    EXPECT_EQ(hid_getDeviceClass(open.dev), 0x00030004);
    // A negative length is refused in the same way, before anything is stored.
    hid_setDeviceClass(open.dev, tooLong.c_str(), -1, 5, 6);
    EXPECT_EQ(hid_getDeviceClass(open.dev), 0x00030004);
    // A null path clears the path and stores the values.
    hid_setDeviceClass(open.dev, nullptr, 500, 7, 8);
    // With a null path the length is ignored; 500 would otherwise be refused.
    EXPECT_STREQ(hid_getDevicePath(open.dev), "");
    EXPECT_EQ(hid_getDeviceClass(open.dev), 0x00070008);
}

TEST_F(Hid, IndexedStringLengthIsABytecount) {
    auto spec = deviceSpec(1, 2);
    // String indexes count from 1, so this single string is index 1 and index 9 below doesn't
    // exist.
    spec.indexedStrings = {L"ABCDEFGH"};
    std::string path;
    plug(spec, &path);
    Open open(path);
    struct Case {
        std::size_t bytes;
        std::wstring expected;
    };
    const Case cases[] = {
        {16 * sizeof(wchar_t), L"ABCDEFGH"},
        {4 * sizeof(wchar_t), L"ABCD"},  // n characters need n x sizeof(wchar_t)
        {2 * sizeof(wchar_t), L"AB"},
    };
    for (const auto& c : cases) {
        wchar_t buf[16];
        std::wmemset(buf, L'#', 16);
        ASSERT_EQ(hid_get_indexed_string(open.dev, 1, buf, c.bytes), 0);
        EXPECT_EQ(std::wstring(buf, c.expected.size()), c.expected);
        // A cut string gets no terminator: with room for four characters, buf[4] keeps its filler.
        // Callers must go by the length they passed.
        if (c.expected.size() < 8) {
            EXPECT_EQ(buf[c.expected.size()], L'#');  // nothing beyond the length
        }
        std::wmemset(buf, L'#', 16);
        // Same length rule as hid_get_indexed_string, but the result is reversed: 1 for success
        // and 0 for failure, where the other returns 0 and -1.
        ASSERT_EQ(hid_getIndexedString(open.dev, 1, buf, static_cast<unsigned long>(c.bytes)), 1);
        EXPECT_EQ(std::wstring(buf, c.expected.size()), c.expected);
    }
    wchar_t buf[16];
    EXPECT_EQ(hid_get_indexed_string(open.dev, 9, buf, sizeof buf), -1);
    EXPECT_NE(hid_error(open.dev), nullptr);
    EXPECT_EQ(hid_getIndexedString(open.dev, 9, buf, sizeof buf), 0);
}

TEST_F(Hid, DeviceStringsAreCappedInCharacters) {
    auto spec = deviceSpec(1, 2);
    spec.manufacturer = L"Tervane";
    spec.product = L"Guitar";
    spec.serialNumber = L"0042";
    std::string path;
    plug(spec, &path);
    Open open(path);
    wchar_t buf[32];
    ASSERT_EQ(hid_get_manufacturer_string(open.dev, buf, 32), 0);
    EXPECT_EQ(std::wstring(buf), L"Tervane");
    ASSERT_EQ(hid_get_product_string(open.dev, buf, 32), 0);
    EXPECT_EQ(std::wstring(buf), L"Guitar");
    ASSERT_EQ(hid_get_serial_number_string(open.dev, buf, 32), 0);
    EXPECT_EQ(std::wstring(buf), L"0042");
    std::wmemset(buf, L'#', 32);
    // The length here counts characters, not bytes as for the indexed strings. Four characters are
    // compared below, so the untouched filler shows that nothing, not even a terminator, was
    // written past the third.
    ASSERT_EQ(hid_get_manufacturer_string(open.dev, buf, 3), 0);  // 3 characters
    EXPECT_EQ(std::wstring(buf, 4), L"Ter#");
}

TEST_F(Hid, FeatureReportsPauseAndReport) {
    std::string path;
    auto fake = plug(deviceSpec(1, 2), &path);
    fake->featureReport = {0x03, 0x10, 0x20};
    Open open(path);
    const unsigned char out[] = {0x03, 1, 2, 3};
    auto t0 = Clock::now();
    EXPECT_EQ(hid_send_feature_report(open.dev, out, sizeof out), int(sizeof out));
    // The fake answers at once, so the time measured comes from the pause inside the call itself.
    EXPECT_GE(Clock::now() - t0, milliseconds(4));
    ASSERT_EQ(fake->features().size(), 1u);
    unsigned char in[8] = {0x03};
    t0 = Clock::now();
    // Success is 0 here, while the send above returns the number of bytes sent, so the two results
    // need different checks.
    EXPECT_EQ(hid_get_feature_report(open.dev, in, sizeof in), 0);  // not a length
    EXPECT_GE(Clock::now() - t0, milliseconds(4));
    EXPECT_EQ(in[1], 0x10);
    // Makes both directions fail: the flag rejects the send, and an empty featureReport makes the
    // fake refuse the get.
    fake->acceptFeatures = false;
    fake->featureReport.clear();
    EXPECT_EQ(hid_send_feature_report(open.dev, out, sizeof out), -1);
    EXPECT_EQ(std::wstring(hid_error(open.dev)),
              L"A device attached to the system is not functioning.");
    EXPECT_EQ(hid_get_feature_report(open.dev, in, sizeof in), -1);
}

TEST_F(Hid, ControlChannelAndFlush) {
    std::string path;
    auto fake = plug(deviceSpec(1, 2), &path);
    fake->inputReport = {0x02, 0x45, 9, 9};
    fake->onReport = [](const Bytes&, DeviceIo& io) { io.queueInput({1}); };
    Open open(path);
    const unsigned char request[] = {0x01, 0x45, 0, 0};
    // hid_write takes the control channel: the report arrives in the fake's outputs, and onReport
    // isn't called, so no input is queued. The four bytes arrive as they are, not padded to the
    // report length.
    EXPECT_EQ(hid_write(open.dev, request, sizeof request), 1);
    ASSERT_EQ(fake->outputs().size(), 1u);
    EXPECT_EQ(fake->outputs()[0], Bytes(request, request + 4));
    unsigned char answer[4] = {0x02};
    EXPECT_EQ(hid_read(open.dev, answer, sizeof answer), 1);
    EXPECT_EQ(answer[1], 0x45);
    fake->inputReport.clear();
    EXPECT_EQ(hid_read(open.dev, answer, sizeof answer), 0);

    // hid_clearFlush drops queued input reports.
    Bytes out(65, 0);
    unsigned long n;
    // Unlike hid_write, this write reaches onReport, which queues the report that the flush must
    // drop.
    ASSERT_EQ(hid_WriteFile(open.dev, out.data(), 65, &n), 1);
    EXPECT_EQ(hid_clearFlush(open.dev), 1);
    unsigned char in[65];
    // Reads through the backend to set a 20 ms limit, which hid_ReadFile has no parameter for. The
    // timeout error then shows that the queue was empty and that the read didn't fail for another
    // reason.
    EXPECT_FALSE(backend().readFile(osHandleOf(open.dev), in, 65, &n, 20));
    EXPECT_EQ(backend().lastError(), win_error::kTimeout);
}

// The failure value differs between functions: 0 for the plain reads and writes, -1 for the timed
// read, the feature reports and most strings, and null where a pointer is returned. A caller can't
// use one check for all of them.
TEST_F(Hid, NullHandlesReturnTheFailureValue) {
    unsigned char buf[65] = {};
    wchar_t wbuf[8];
    unsigned long n = 7;
    unsigned short v = 0;
    EXPECT_EQ(hid_write(nullptr, buf, 65), 0);
    EXPECT_EQ(hid_read(nullptr, buf, 65), 0);
    EXPECT_EQ(hid_read_timeout(nullptr, buf, 65, 10), -1);
    EXPECT_EQ(hid_ReadFile(nullptr, buf, 65, &n), 0);
    EXPECT_EQ(hid_WriteFile(nullptr, buf, 65, &n), 0);
    EXPECT_EQ(hid_getFlashId(nullptr), 0);
    EXPECT_EQ(hid_getVidAndPid(nullptr, &v, &v, &v, &v), -1);
    EXPECT_EQ(hid_getIndexedString(nullptr, 1, wbuf, sizeof wbuf), 0);
    EXPECT_EQ(hid_set_nonblocking(nullptr, 1), -1);
    EXPECT_EQ(hid_send_feature_report(nullptr, buf, 2), -1);
    EXPECT_EQ(hid_get_feature_report(nullptr, buf, 2), -1);
    EXPECT_EQ(hid_get_manufacturer_string(nullptr, wbuf, 8), -1);
    EXPECT_EQ(hid_get_product_string(nullptr, wbuf, 8), -1);
    EXPECT_EQ(hid_get_serial_number_string(nullptr, wbuf, 8), -1);
    EXPECT_EQ(hid_get_indexed_string(nullptr, 1, wbuf, sizeof wbuf), -1);
    EXPECT_EQ(hid_error(nullptr), nullptr);
    EXPECT_EQ(hid_clearFlush(nullptr), 0);
    EXPECT_EQ(hid_getDeviceClass(nullptr), -1);
    EXPECT_EQ(hid_getDevicePath(nullptr), nullptr);
    // These two return nothing, so the test only needs them to come back without a crash.
    hid_setDeviceClass(nullptr, "x", 1, 1, 1);
    hid_close(nullptr);
    EXPECT_EQ(hid_init_hotplug(), 0);
}

TEST_F(Hid, ALostHandleFailsLikeANullOne) {
    std::string path;
    plug(deviceSpec(0x0F0D, 0x018E), &path);
    hid_device* dev = hid_open_path(path.c_str());
    ASSERT_NE(dev, nullptr);
    // The record stays valid and only its system handle is gone, so a null check on dev alone
    // would not stop the calls below.
    loseOsHandleForTests(dev);
    EXPECT_EQ(osHandleOf(dev), nullptr);
    unsigned char buf[65] = {};
    unsigned long n = 5;
    EXPECT_EQ(hid_read_timeout(dev, buf, 65, 10), -1);
    EXPECT_EQ(hid_ReadFile(dev, buf, 65, &n), 0);
    EXPECT_EQ(hid_WriteFile(dev, buf, 65, &n), 0);
    EXPECT_EQ(hid_getFlashId(dev), 0);
    EXPECT_EQ(hid_write(dev, buf, 65), 0);
    EXPECT_EQ(hid_send_feature_report(dev, buf, 2), -1);
    // The record still has to be released, even though it no longer has a system handle.
    hid_close(dev);
}

TEST_F(Hid, SetNonblockingOnlyStoresTheFlag) {
    std::string path;
    plug(deviceSpec(1, 2), &path);
    Open open(path);
    EXPECT_EQ(open.dev->blocking, 1);
    // The stored flag is the inverse of the argument: nonblocking 1 turns blocking from 1 to 0.
    EXPECT_EQ(hid_set_nonblocking(open.dev, 1), 0);
    EXPECT_EQ(open.dev->blocking, 0);
}

TEST_F(Hid, RecordFieldsAfterOpen) {
    auto spec = deviceSpec(0x2F24, 0x0001);
    // Two different lengths, neither of them the usual 65, so swapped or fixed values would show.
    spec.inputReportLength = 33;
    spec.outputReportLength = 17;
    std::string path;
    plug(spec, &path);
    Open open(path);
    ASSERT_NE(open.dev, nullptr);
    EXPECT_EQ(open.dev->input_report_length, 33u);
    EXPECT_EQ(open.dev->output_report_length, 17u);
    EXPECT_EQ(open.dev->last_error_str, nullptr);
    EXPECT_EQ(open.dev->last_error_num, 0u);
    // Both halves start at -1, which is why hid_getDeviceClass returns -1 until a class is set.
    EXPECT_EQ(open.dev->class_high, -1);
    EXPECT_EQ(open.dev->class_low, -1);
    // Usage and page start at 9, so the zeros checked below must have been written by the call.
    unsigned short vid = 0, pid = 0, usage = 9, page = 9;
    EXPECT_EQ(hid_getVidAndPid(open.dev, &vid, &pid, &usage, &page), 0);
    EXPECT_EQ(vid, 0x2F24);
    EXPECT_EQ(pid, 0x0001);
    EXPECT_EQ(usage, 0);
    EXPECT_EQ(page, 0);
}

}  // namespace
}  // namespace kvtapp::hid::test

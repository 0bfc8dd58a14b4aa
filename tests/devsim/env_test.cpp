// The scenario of KVTAPP_SIMULATE, started by the virtual backend at
// hid_init. Each case runs in a process of its own with its own environment
// (see CMakeLists.txt): the scenario starts once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "files.h"
#include "hid_link.h"
#include "tervane/firmware/dev_images.h"
#include "wait.h"

namespace devsim::test {
namespace {

int countDevices(unsigned short vid, unsigned short pid) {
    hid_device_info* list = hid_enumerate(vid, pid);
    int n = 0;
    for (auto* d = list; d; d = d->next)
        ++n;
    hid_free_enumeration(list);
    return n;
}

TEST(SimulateEnvironment, ThreeChipsAScriptedHostCanFlash) {
    const char* dumpDir = std::getenv("DEVSIM_TEST_DUMP_DIR");
    ASSERT_NE(dumpDir, nullptr);
    ASSERT_EQ(hid_init(), 0);
    ASSERT_TRUE(tervane::test::waitFor(
        [] { return countDevices(0x2F24, 1) == 1 && countDevices(0x0351, 1) == 2; }));

    struct Step {
        unsigned short vid, pid;
        std::uint16_t chipId;
        HostProtocol protocol;
    } steps[] = {{0x2F24, 1, 0x03B0, HostProtocol::k2_0},
                 {0x0351, 1, 0x0377, HostProtocol::k1_1},
                 {0x0351, 1, 0x0064, HostProtocol::k1_0}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.chipId);
        const auto image = tervane::firmware::makeDevImage(s.chipId);
        ImageView view(image);
        hid_device* device = openChip(s.vid, s.pid, s.chipId);
        ASSERT_NE(device, nullptr);
        HidLink link(device);
        HostOptions options;
        options.protocol = s.protocol;
        options.lastIc = s.chipId == 0x0064;
        const HostRun run = flashImage(link, view, options);
        ASSERT_TRUE(run.ok) << run.failure << " at " << run.step;

        const auto file =
            std::filesystem::path(dumpDir) / tervane::firmware::devImageFileName(s.chipId);
        const std::string dumped = tervane::test::readFile(file);
        ASSERT_EQ(dumped.size(), std::size_t{view.dataSize});
        EXPECT_EQ(std::memcmp(dumped.data(), view.blockData(0), view.dataSize), 0);
    }
    EXPECT_TRUE(tervane::test::waitFor([] { return countDevices(0, 0) == 0; }));
}

TEST(SimulateEnvironment, MalformedScenarioPlugsNothing) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(hid_init(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("KVTAPP_SIMULATE"), std::string::npos) << err;
    EXPECT_NE(err.find("\"turbo\""), std::string::npos) << err;
    // plug=0: a wrongly accepted scenario would show at once; give it time
    // to show anyway (a negative cannot be waited for).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(countDevices(0, 0), 0);
}

}  // namespace
}  // namespace devsim::test

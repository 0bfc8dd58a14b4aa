// Update-mode devices without permission, found in a hidraw class folder of
// our own; and the udev rules granting access to exactly the ids we flash.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "catalog.h"
#include "device_access.h"

namespace fs = std::filesystem;
using tervane::device_access::BlockedDevice;
using tervane::device_access::scanBlocked;

namespace {

// A fresh folder for this run (tests of several builds may run at once).
fs::path scratch(const std::string& name) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path path = fs::temp_directory_path() / (name + "-" + std::to_string(stamp));
    fs::remove_all(path);
    return path;
}

// A hidraw node in a sysfs tree under `root`, linked as the kernel links
// it: class/hidraw/<node> -> ../../devices/<hid>/hidraw/<node>, and there
// device -> ../../../<hid name>. `hid` is the hid device's path under
// devices/. Returns the class folder.
fs::path plugNode(const fs::path& root, const std::string& node, const std::string& hid) {
    const fs::path hidDir = root / "devices" / hid;
    fs::create_directories(hidDir / "hidraw" / node);
    fs::create_symlink(fs::path("../../..") / hidDir.filename(),
                       hidDir / "hidraw" / node / "device");
    fs::create_directories(root / "class" / "hidraw");
    fs::create_symlink(fs::path("../../devices") / hid / "hidraw" / node,
                       root / "class" / "hidraw" / node);
    return root / "class" / "hidraw";
}

}  // namespace

TEST(DeviceAccess, OnlyListedIdsThatRefuseAccessAreReported) {
    const fs::path root = scratch("hidraw-class");
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-";
    const struct {
        const char* node;
        const char* hid;
    } nodes[] = {
        {"hidraw0", "0003:046D:C31C.0001"},  // a keyboard: not ours
        {"hidraw1", "0003:2F24:0001.0002"},  // a chip in update mode, refused
        {"hidraw2", "0003:3651:0001.0003"},  // a chip in update mode, opens
        {"hidraw3", "0003:0351:0001.0004"},  // a chip in update mode, refused (EPERM)
        {"hidraw4", "not-a-hid-name"},
    };
    fs::path classDir;
    int port = 1;
    for (const auto& n : nodes) {
        const std::string device =
            usb + std::to_string(port) + "/1-" + std::to_string(port) + ":1.0";
        classDir = plugNode(root, n.node, device + "/" + n.hid);
        ++port;
    }
    std::set<std::string> tried;
    const auto blocked =
        scanBlocked(classDir.string(), {{0x2F24, 0x0001}, {0x3651, 0x0001}, {0x0351, 0x0001}},
                    [&](const std::string& devnode) {
                        tried.insert(devnode);
                        if (devnode == "/dev/hidraw1")
                            return EACCES;
                        return devnode == "/dev/hidraw3" ? EPERM : 0;
                    });
    fs::remove_all(root);
    std::set<std::string> found;
    for (const BlockedDevice& d : blocked)
        found.insert(d.devnode + " " + std::to_string(d.vendorId));
    EXPECT_EQ(found, (std::set<std::string>{"/dev/hidraw1 12068", "/dev/hidraw3 849"}));
    // Devices of other ids are not even opened.
    EXPECT_EQ(tried, (std::set<std::string>{"/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw3"}));
}

TEST(DeviceAccess, DevelopmentFirmwareOnlyWhenEveryUpdateDeviceIsMadeByUhid) {
    const fs::path root = scratch("hidraw-virtual");
    const std::string uhid = "virtual/misc/uhid/";
    const std::string usb = "pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> nodes;  // node, hid device
        bool expected;
    };
    const Case cases[] = {
        {"no device", {}, false},
        {"uhid chips",
         {{"hidraw1", uhid + "0003:2F24:0001.0001"}, {"hidraw2", uhid + "0003:0351:0001.0002"}},
         true},
        {"a keyboard beside them does not count",
         {{"hidraw1", uhid + "0003:2F24:0001.0001"}, {"hidraw2", usb + "0003:046D:C31C.0003"}},
         true},
        {"one real chip",
         {{"hidraw1", uhid + "0003:2F24:0001.0001"}, {"hidraw2", usb + "0003:0351:0001.0002"}},
         false},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        fs::create_directories(root / "class" / "hidraw");
        for (const auto& [node, hid] : c.nodes)
            plugNode(root, node, hid);
        EXPECT_EQ(tervane::device_access::onlyVirtualDevices((root / "class" / "hidraw").string(),
                                                             {{0x2F24, 0x0001}, {0x0351, 0x0001}}),
                  c.expected)
            << c.name;
    }
    fs::remove_all(root);
}

// Windows cannot see where a device sits: the simulated chips carry a
// serial number of their own.
TEST(DeviceAccess, DevelopmentFirmwareOnWindowsOnlyWhenEveryUpdateDeviceHasTheSimulatorsSerial) {
    struct Case {
        const char* name;
        std::vector<std::wstring> serials;
        bool expected;
    };
    const Case cases[] = {
        {"no device", {}, false},
        {"simulated chips", {L"tervane-sim-03B8", L"tervane-sim-01EF"}, true},
        {"a chip without a serial number", {L"tervane-sim-03B8", L""}, false},
        {"another serial number", {L"A1B2C3"}, false},
        {"the prefix alone", {L"tervane-sim-"}, false},
        {"the prefix further in", {L"x-tervane-sim-03B8"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tervane::device_access::onlySimulatedSerials(c.serials), c.expected) << c.name;
}

TEST(DeviceAccess, HintNamesTheRulesFileAndHowToLoadIt) {
    const std::string hint = tervane::device_access::permissionHint();
    EXPECT_NE(hint.find("70-tervane.rules"), std::string::npos);
    EXPECT_NE(hint.find("udevadm control --reload-rules"), std::string::npos);
}

// The rules give access to every update-mode id of the catalog and to the
// controller in normal mode (the library's overlapped-I/O ids), and to
// nothing else.
TEST(UdevRules, CoverExactlyTheCatalogAndControllerIds) {
    std::ifstream file(TERVANE_RULES_FILE);
    ASSERT_TRUE(file) << TERVANE_RULES_FILE;
    const std::regex rule(
        R"re(^SUBSYSTEM=="hidraw", KERNELS=="0003:([0-9A-F]{4}):([0-9A-F]{4})\.\*", TAG\+="uaccess"$)re");
    std::set<std::string> granted;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, rule)) << "unexpected rule: " << line;
        granted.insert(m[1].str() + ":" + m[2].str());
    }
    std::set<std::string> expected = {"0F0D:018E", "0F0D:018F"};
    for (const auto& v : tervane::firmware::variants()) {
        for (const auto& chip : v.chips) {
            char id[16];
            std::snprintf(id, sizeof id, "%04X:%04X", unsigned(chip.vendorId),
                          unsigned(chip.productId));
            expected.insert(id);
        }
    }
    EXPECT_EQ(granted, expected);
}

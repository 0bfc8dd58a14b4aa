#include "manager/packet_link.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/log.h"
#include "manager/hotplug.h"
#include "manager/timing.h"
#include "manager/trace.h"

namespace kvtapp::manager {
namespace {

std::string errorCodeLine(const char* what) {
    char line[64];
    std::snprintf(line, sizeof line, "%s no success code:0x%lx", what,
                  static_cast<unsigned long>(hid::backend().lastError()));
    return line;
}

std::uint16_t bigEndianWord(const Packet& p, std::size_t offset) {
    return std::uint16_t(p[offset] << 8 | p[offset + 1]);
}

}  // namespace

std::uint8_t getOutputReportId(hid::OsHandle handle) {
    std::uint8_t id = 0;
    if (!hid::backend().getOutputValueCapReportId(handle, &id))
        return 0;
    return id;
}

const char* commandName(std::uint8_t command) {
    switch (command) {
        case CMD_DEVICE_INFO:
            return "CMD_DEVICE_INFO";
        case CMD_BLOCK_BEGIN:
            return "CMD_BLOCK_BEGIN";
        case CMD_BLOCK_SETUP:
            return "CMD_BLOCK_SETUP";
        case CMD_BLOCK_PROGRAM:
            return "CMD_BLOCK_PROGRAM";
        case CMD_BLOCK_VERIFY:
            return "CMD_BLOCK_VERIFY";
        case CMD_FINISH:
            return "CMD_FINISH";
        default:
            return "an unknown command";
    }
}

namespace {

std::uint32_t boundMs(IoBound bound) {
    return bound == IoBound::kDeviceInfo ? timings().deviceInfoTimeoutMs.load()
                                         : timings().downloadIoTimeoutMs.load();
}

// A chip that stopped answering is what a user needs to hear of, not only
// the trace: the time-out goes to the log at error level.
void reportTimeOut(const std::string& line) {
    if (hid::backend().lastError() == hid::win_error::kTimeout)
        log::logError("Download channel: " + line, true);
}

}  // namespace

bool sendPacket(hid::OsHandle handle, const Packet& report, const char* what, IoBound bound) {
    traceBytes("Out data:", report, kPacketSize);
    unsigned long written = 0;
    const std::uint32_t limit = boundMs(bound);
    if (!hid::backend().writeFile(handle, report, kPacketSize, &written, limit)) {
        trace(errorCodeLine("WriteFile"));
        reportTimeOut(std::string(what) + " not taken within " + std::to_string(limit) + " ms");
        return false;
    }
    return true;
}

bool receivePacket(hid::OsHandle handle, Packet& buffer, const char* what, IoBound bound) {
    unsigned long read = 0;
    const std::uint32_t limit = boundMs(bound);
    if (!hid::backend().readFile(handle, buffer, kPacketSize, &read, limit)) {
        trace(errorCodeLine("ReadFile"));
        reportTimeOut(std::string("no answer to ") + what + " within " + std::to_string(limit) +
                      " ms");
        return false;
    }
    traceBytes("In data:", buffer, kPacketSize);
    return true;
}

Exchange exchange(hid::OsHandle handle, Packet& buffer, std::uint8_t command, IoBound bound) {
    buffer[1] = 0xA5;
    buffer[2] = command;
    buffer[3] = 0x5A;
    buffer[4] = std::uint8_t(command ^ 0xFF);
    if (!sendPacket(handle, buffer, commandName(command), bound))
        return Exchange::kWriteFailed;
    // The chip needs a moment between taking a command and having its answer.
    sleepMs(1);
    std::memset(buffer + 1, 0, kPacketSize - 1);
    if (!receivePacket(handle, buffer, commandName(command), bound))
        return Exchange::kReadFailed;
    return Exchange::kOk;
}

DeviceInfo parseDeviceInfo(const Packet& reply) {
    DeviceInfo info;
    info.chipId = bigEndianWord(reply, 5);
    info.valueWord1 = bigEndianWord(reply, 7);
    info.valueWord2 = bigEndianWord(reply, 9);
    info.valueWord3 = bigEndianWord(reply, 11);
    info.protocolWord = bigEndianWord(reply, 13);
    if (info.valueWord1 == 0xFFFF)
        info.valueWord1 = 0;
    if (info.valueWord2 == 0xFFFF)
        info.valueWord2 = 0;
    return info;
}

bool queryDeviceInfo(hid::OsHandle handle, DeviceInfo* info, IoBound bound) {
    Packet buffer{};
    buffer[0] = getOutputReportId(handle);
    if (exchange(handle, buffer, CMD_DEVICE_INFO, bound) != Exchange::kOk)
        return false;
    *info = parseDeviceInfo(buffer);
    return true;
}

std::size_t searchPass(const std::vector<VidPid>& pairs, const SearchVisit& visit) {
    std::size_t enumerated = 0;
    for (const VidPid& pair : pairs) {
        hid_device_info* list = hid_enumerate(pair.vendorId, pair.productId);
        bool done = false;
        for (hid_device_info* entry = list; entry != nullptr && !done; entry = entry->next) {
            ++enumerated;
            OwnedDevice device(hid_open_path(entry->path));
            if (!device)
                continue;
            DeviceInfo info;
            const bool answered =
                queryDeviceInfo(osHandleOf(device.get()), &info, IoBound::kDeviceInfo);
            done = visit(device, entry->path, pair, answered ? &info : nullptr);
        }
        hid_free_enumeration(list);
        if (done)
            break;
    }
    return enumerated;
}

namespace {
constexpr auto kArrivalWaitLimit = std::chrono::seconds(2);
}  // namespace

bool repeatSearch(std::uint16_t timeoutMs, const std::function<PassResult()>& pass) {
    const int passes = timeoutMs / 20;
    // Silent interfaces make a pass slow (each holds it for a device-information
    // bound): the search also ends once twice its time is up. The margin keeps
    // every pass of a search whose passes are merely slowed by a busy machine.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 2 * std::chrono::milliseconds(timeoutMs);
    const auto quietEnd = start + std::chrono::milliseconds(timeoutMs);
    PassResult last = PassResult::kAgain;
    std::uint64_t arrivals = 0;
    for (int n = 0; n < passes && std::chrono::steady_clock::now() < deadline; ++n) {
        if (n > 0) {
            if (last == PassResult::kNothingOnTheBus && arrivalsNoticed()) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= quietEnd)
                    return false;
                // Bounded as well: a device that reached the bus between the
                // last pass and the start of the notices sends none, and is
                // found by a pass at most this much later (a pass every 2 s
                // keeps the wait within its wake-up bound).
                waitForArrival(arrivals, std::min(quietEnd, now + kArrivalWaitLimit));
            } else {
                sleepMs(20);
            }
        }
        // Counted before the pass: a device that arrives during it ends the
        // wait after it at once.
        arrivals = arrivalsQueued();
        last = pass();
        if (last == PassResult::kDone)
            return true;
    }
    return false;
}

FoundDevice findUpdateDevice(const std::vector<VidPid>& pairs,
                             const std::vector<std::uint16_t>& chipIds, std::uint16_t timeoutMs) {
    FoundDevice found;
    repeatSearch(timeoutMs, [&] {
        const std::size_t seen = searchPass(pairs, [&](OwnedDevice& device, const std::string& path,
                                                       const VidPid&, const DeviceInfo* info) {
            if (info == nullptr)
                return false;
            for (std::size_t i = 0; i < chipIds.size(); ++i) {
                if (chipIds[i] == info->chipId) {
                    found = {std::move(device), i, path};
                    return true;
                }
            }
            return false;
        });
        if (found.device)
            return PassResult::kDone;
        return seen > 0 ? PassResult::kAgain : PassResult::kNothingOnTheBus;
    });
    return found;
}

}  // namespace kvtapp::manager

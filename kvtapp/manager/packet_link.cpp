#include "manager/packet_link.h"

#include <cstdio>
#include <cstring>
#include <string>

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

bool sendPacket(hid::OsHandle handle, const Packet& report) {
    traceBytes("Out data:", report, kPacketSize);
    unsigned long written = 0;
    if (!hid::backend().writeFile(handle, report, kPacketSize, &written,
                                  timings().downloadIoTimeoutMs.load())) {
        trace(errorCodeLine("WriteFile"));
        return false;
    }
    return true;
}

bool receivePacket(hid::OsHandle handle, Packet& buffer) {
    unsigned long read = 0;
    if (!hid::backend().readFile(handle, buffer, kPacketSize, &read,
                                 timings().downloadIoTimeoutMs.load())) {
        trace(errorCodeLine("ReadFile"));
        return false;
    }
    traceBytes("In data:", buffer, kPacketSize);
    return true;
}

Exchange exchange(hid::OsHandle handle, Packet& buffer, std::uint8_t command) {
    buffer[1] = 0xA5;
    buffer[2] = command;
    buffer[3] = 0x5A;
    buffer[4] = std::uint8_t(command ^ 0xFF);
    if (!sendPacket(handle, buffer))
        return Exchange::kWriteFailed;
    // The chip needs a moment between taking a command and having its answer.
    sleepMs(1);
    std::memset(buffer + 1, 0, kPacketSize - 1);
    if (!receivePacket(handle, buffer))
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

bool queryDeviceInfo(hid::OsHandle handle, DeviceInfo* info) {
    Packet buffer{};
    buffer[0] = getOutputReportId(handle);
    if (exchange(handle, buffer, CMD_DEVICE_INFO) != Exchange::kOk)
        return false;
    *info = parseDeviceInfo(buffer);
    return true;
}

FoundDevice findUpdateDevice(const std::vector<VidPid>& pairs,
                             const std::vector<std::uint16_t>& chipIds, std::uint16_t timeoutMs) {
    const int passes = timeoutMs / 20;
    for (int pass = 0; pass < passes; ++pass) {
        for (const VidPid& pair : pairs) {
            hid_device_info* list = hid_enumerate(pair.vendorId, pair.productId);
            for (hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
                OwnedDevice device(hid_open_path(entry->path));
                if (!device)
                    continue;
                DeviceInfo info;
                if (!queryDeviceInfo(osHandleOf(device.get()), &info))
                    continue;
                for (std::size_t i = 0; i < chipIds.size(); ++i) {
                    if (chipIds[i] == info.chipId) {
                        std::string path = entry->path;
                        hid_free_enumeration(list);
                        return {std::move(device), i, std::move(path)};
                    }
                }
            }
            hid_free_enumeration(list);
        }
        sleepMs(20);
    }
    return {};
}

}  // namespace kvtapp::manager

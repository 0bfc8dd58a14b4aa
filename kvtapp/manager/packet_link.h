// The download channel: 65-byte reports written and read on an update-mode
// device's OS handle, the device-information command and the device search.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hid/backend.h"
#include "kvtapp/hid.h"

namespace kvtapp::manager {

constexpr std::size_t kPacketSize = 65;
using Packet = std::uint8_t[kPacketSize];

enum Command : std::uint8_t {
    CMD_DEVICE_INFO = 0xE1,
    CMD_BLOCK_BEGIN = 0xE2,
    CMD_BLOCK_SETUP = 0xE3,
    CMD_BLOCK_PROGRAM = 0xE4,
    CMD_BLOCK_VERIFY = 0xE5,
    CMD_FINISH = 0xE6,
};

struct DeviceInfo {
    std::uint16_t chipId = 0;
    std::uint16_t valueWord1 = 0;  // 0xFFFF reads as 0
    std::uint16_t valueWord2 = 0;  // 0xFFFF reads as 0
    std::uint16_t valueWord3 = 0;
    std::uint16_t protocolWord = 0;
};

// The OS handle of an open device record (null for a null record).
hid::OsHandle osHandleOf(hid_device* device);

// Report id of the first output value capability, 0 when there is none.
std::uint8_t getOutputReportId(hid::OsHandle handle);

// Which bound a transfer gets: the exchanges of a download protocol
// (timings().downloadIoTimeoutMs), or the device-information exchanges of a
// probe or a device search (timings().deviceInfoTimeoutMs).
enum class IoBound { kDownload, kDeviceInfo };

// The name of a command byte ("CMD_BLOCK_SETUP"), for log lines.
const char* commandName(std::uint8_t command);

// One report out / in, bounded. `what` names the transfer for the error
// line a time-out leaves ("CMD_BLOCK_VERIFY", "a data chunk").
bool sendPacket(hid::OsHandle handle, const Packet& report, const char* what,
                IoBound bound = IoBound::kDownload);
bool receivePacket(hid::OsHandle handle, Packet& buffer, const char* what,
                   IoBound bound = IoBound::kDownload);

enum class Exchange { kOk, kWriteFailed, kReadFailed };

// Frames `command` into buffer bytes 1-4 (byte 0 holds the report id,
// bytes 5.. the parameters), writes it, pauses 1 ms, clears bytes 1-64 and
// reads the answer into the same buffer.
Exchange exchange(hid::OsHandle handle, Packet& buffer, std::uint8_t command,
                  IoBound bound = IoBound::kDownload);

// CMD_DEVICE_INFO on a device; false when the write or the read fails.
bool queryDeviceInfo(hid::OsHandle handle, DeviceInfo* info, IoBound bound = IoBound::kDownload);
// Words of a reply (big-endian at offsets 5..14).
DeviceInfo parseDeviceInfo(const Packet& reply);

struct DeviceCloser {
    void operator()(hid_device* device) const { hid_close(device); }
};
using OwnedDevice = std::unique_ptr<hid_device, DeviceCloser>;

struct VidPid {
    std::uint16_t vendorId;
    std::uint16_t productId;
    bool operator==(const VidPid&) const = default;
};

struct FoundDevice {
    OwnedDevice device;  // null when nothing answered
    std::size_t chipIndex = 0;
    std::string path;  // the interface path it was opened by
};

// One pass of a device search: every device of every pair that opens is
// asked for its device information and handed to `visit` (info null when it
// did not answer), which may keep the device by moving it out. Returning
// true ends the pass. Returns how many devices the pairs enumerated.
using SearchVisit = std::function<bool(OwnedDevice& device, const std::string& path,
                                       const VidPid& pair, const DeviceInfo* info)>;
std::size_t searchPass(const std::vector<VidPid>& pairs, const SearchVisit& visit);

// What a pass of a repeated search leaves to do.
enum class PassResult {
    kDone,            // the search ends
    kAgain,           // devices are there, not (yet) the one: look again
    kNothingOnTheBus  // no device of the pairs: look again once one arrives
};

// Runs `pass` until it returns kDone: timeoutMs / 20 times at most, 20 ms
// apart, none begun after 2 x timeoutMs. After a pass that found nothing on
// the bus, where arrivals are noticed, the next pass waits for an arrival
// instead (each wait at most 2 s, and none past timeoutMs, the time the
// passes would take):
// a search for a rebooting chip sleeps until the chip is back. False when no
// pass ended the search.
bool repeatSearch(std::uint16_t timeoutMs, const std::function<PassResult()>& pass);

// Searches every device of every pair, timeoutMs / 20 passes of 20 ms (no
// pass begun after 2 x timeoutMs), for the first one whose chip id is listed;
// returns it open, with the position of its chip id in chipIds.
FoundDevice findUpdateDevice(const std::vector<VidPid>& pairs,
                             const std::vector<std::uint16_t>& chipIds, std::uint16_t timeoutMs);

}  // namespace kvtapp::manager

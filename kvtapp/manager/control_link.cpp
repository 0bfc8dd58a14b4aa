// The control channel: output and input reports on the controller's
// normal-mode interface, the challenge handshake and error-code packages.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "hid/backend.h"
#include "log/log.h"
#include "manager/hid_manager.h"
#include "manager/packet_link.h"
#include "manager/timing.h"
#include "module/module.h"
#include "tervane/hexdump.h"
#include "tervane/md5.h"

namespace kvtapp::manager {
namespace {

// How long a control-channel read may take before it is abandoned.
constexpr auto kInputReportWait = std::chrono::milliseconds(100);

// The console-occupied error as byte 8 carries it: the library's number for
// it, -31, as a signed byte (0xE1).
constexpr std::int8_t kConsoleOccupied = -31;

// One input-report read. The reading thread owns its buffer, so a read that
// finishes after the caller gave up never writes into the caller's memory.
struct InputTransfer {
    DeviceRef device;
    std::vector<std::uint8_t> data;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;  // guarded by mutex
    bool ok = false;    // guarded by mutex
};

}  // namespace

std::string errorPackageName(std::uint8_t code) {
    const auto number = static_cast<std::int8_t>(code);
    if (number == kConsoleOccupied)
        return "APP_PROG_ERROR_CONSOLE_OCCUPIED";
    return "Unknow " + std::to_string(number);
}

}  // namespace kvtapp::manager

namespace KVTAppDLL {

using namespace kvtapp::manager;

bool HidManagerClass::sendControlReport(const std::uint8_t* buffer, int length) {
    DeviceRef device = usableDevice(true);
    if (!device)
        return false;
    kvtapp::log::logError("hid_write: " + tervane::formatHexDump(buffer, std::size_t(length)),
                          m_logFlag);
    return kvtapp::hid::backend().setOutputReport(osHandleOf(device->get()), buffer,
                                                  static_cast<unsigned long>(length));
}

bool HidManagerClass::readControlReport(std::uint8_t* buffer, int length) {
    DeviceRef device = usableDevice(true);
    if (!device)
        return false;
    sleepMs(m_readDelayMs);

    auto transfer = std::make_shared<InputTransfer>();
    transfer->device = std::move(device);
    transfer->data.assign(buffer, buffer + length);
    // HidD_GetInputReport has no time-out of its own; a device that never
    // answers keeps this thread (and the device, see BoundDevice) until it
    // is unplugged.
    kvtapp::startDetachedThread([transfer] {
        kvtapp::nameThisThread("kvt-read");
        const bool ok = kvtapp::hid::backend().getInputReport(
            osHandleOf(transfer->device->get()), transfer->data.data(),
            static_cast<unsigned long>(transfer->data.size()));
        std::lock_guard lock(transfer->mutex);
        transfer->ok = ok;
        transfer->done = true;
        transfer->finished.notify_all();
    });

    bool result = false;
    {
        std::unique_lock lock(transfer->mutex);
        if (transfer->finished.wait_for(lock, kInputReportWait, [&] { return transfer->done; })) {
            std::copy(transfer->data.begin(), transfer->data.end(), buffer);
            result = transfer->ok;
        }
    }
    kvtapp::log::logError("hid_read:  " + tervane::formatHexDump(buffer, std::size_t(length)),
                          m_logFlag);
    checkErrorPackage(buffer);
    return result;
}

bool HidManagerClass::checkErrorPackage(const std::uint8_t* report) {
    if (report[1] != 0x5E)
        return false;
    kvtapp::log::logMessage(
        kvtapp::log::kError, m_logFlag,
        "Error: Receive ErrorCode Package: ErrorCode is" + errorPackageName(report[8]));
    return true;
}

bool HidManagerClass::runHandshake() {
    std::uint8_t out[256] = {};
    std::uint8_t in[256] = {};
    out[0] = m_config.outputReportId;
    out[1] = 0x45;
    sendControlReport(out, m_outReportLength);
    in[0] = m_config.inputReportId;
    readControlReport(in, m_inReportLength);
    if (in[1] != 0x45)
        return false;

    const tervane::Md5Digest digest = tervane::md5(in + 4, 16);
    std::uint8_t sum = 0;
    for (std::uint8_t b : digest)
        sum = std::uint8_t(sum + b);
    std::memset(out, 0, sizeof out);
    out[0] = m_config.outputReportId;
    out[1] = 0x46;
    out[2] = 0x10;
    out[3] = sum;
    std::memcpy(out + 4, digest.data(), digest.size());
    sendControlReport(out, m_outReportLength);

    std::memset(in, 0, sizeof in);
    in[0] = m_config.inputReportId;
    readControlReport(in, m_inReportLength);
    return in[1] == 0x46 && in[4] == 0;
}

}  // namespace KVTAppDLL

/*
 * Simulates a controller that makes the host prove itself by challenge and response. A request
 * sent as an output report draws a random challenge, the host sends back its MD5 digest, and the
 * verdict is kept and reported. Replies wait in a queue that the host empties by asking for input
 * reports, one per call. The mutex guards the queue, the open challenge and the logs.
 */
#include "devsim/controller.h"

#include <algorithm>

#include "tervane/md5.h"

namespace devsim {
namespace {

constexpr std::uint8_t kRequest = 0x45;  // 'E': send me a challenge
constexpr std::uint8_t kAnswer = 0x46;   // 'F': here is the digest
constexpr std::uint8_t kErrorPackage = 0x5E;
constexpr std::size_t kHandshakeBytes = 20;  // id, kind, two bytes, 16 bytes

}  // namespace

Controller::Controller(ControllerConfig config)
    : config_(std::move(config)), random_(std::random_device{}()) {}

kvtapp::hid::VirtualDeviceSpec Controller::deviceSpec() const {
    kvtapp::hid::VirtualDeviceSpec spec;
    spec.vendorId = config_.vendorId;
    spec.productId = config_.productId;
    spec.usage = config_.usage;
    spec.usagePage = config_.usagePage;
    spec.interfaceNumber = 0;
    spec.inputReportLength = config_.inputReportLength;
    spec.outputReportLength = config_.outputReportLength;
    spec.hasOutputValueCap = true;
    spec.outputValueCapReportId = config_.outputReportId;
    spec.manufacturer = L"Tervane";
    spec.product = L"Guitar Controller";
    spec.reportLatency = config_.reportLatency;
    return spec;
}

// Plain writes are refused; the handshake runs through onSetOutputReport and onGetInputReport.
bool Controller::onWrite(const std::uint8_t*, std::size_t, kvtapp::hid::DeviceIo&) {
    return false;
}

// At least one byte long, so there is room for the id even with a declared length of 0.
std::vector<std::uint8_t> Controller::inputReport() const {
    std::vector<std::uint8_t> r(std::max<std::size_t>(config_.inputReportLength, 1), 0);
    r[0] = config_.inputReportId;
    return r;
}

bool Controller::onSetOutputReport(const std::uint8_t* data, std::size_t length,
                                   kvtapp::hid::DeviceIo&) {
    // HID class drivers take exactly the declared report length.
    if (length != config_.outputReportLength || length < 2 || data[0] != config_.outputReportId)
        return false;
    std::lock_guard lock(mutex_);
    if (data[1] == kRequest) {
        std::array<std::uint8_t, 16> challenge;
        for (auto& b : challenge)
            b = static_cast<std::uint8_t>(random_());
        // A new request replaces a challenge still open, so only the latest can be answered. It is
        // stored and logged even when the input report cannot carry it.
        challenge_ = challenge;
        challenges_.push_back(challenge);
        // An input report too short for the challenge carries none.
        auto r = inputReport();
        if (r.size() >= kHandshakeBytes) {
            r[1] = kRequest;
            std::copy(challenge.begin(), challenge.end(), r.begin() + 4);
            pending_.push_back(std::move(r));
        }
    } else if (data[1] == kAnswer) {
        bool accepted = false;
        if (challenge_ && length >= kHandshakeBytes) {
            const auto digest = tervane::md5(challenge_->data(), challenge_->size());
            // Kept to 8 bits, so a total of 300 becomes 44.
            std::uint8_t sum = 0;
            for (auto b : digest)
                sum = static_cast<std::uint8_t>(sum + b);
            accepted = data[2] == 0x10 && data[3] == sum &&
                       std::equal(digest.begin(), digest.end(), data + 4);
        }
        challenge_.reset();  // one answer per challenge
        // An answer with no open challenge, or one that is too short, is logged as rejected too.
        verdicts_.push_back(accepted);
        auto r = inputReport();
        if (r.size() > 4) {
            r[1] = kAnswer;
            r[4] = accepted ? 0 : 1;
            pending_.push_back(std::move(r));
        }
    }
    return true;
}

bool Controller::onGetInputReport(std::uint8_t* data, std::size_t length, kvtapp::hid::DeviceIo&) {
    if (length != config_.inputReportLength || data[0] != config_.inputReportId)
        return false;
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> r;
    // Replies leave from the front of the queue; an empty queue still gives a valid report, just
    // the id and zeros.
    if (pending_.empty()) {
        r = inputReport();  // the idle state report
    } else {
        r = std::move(pending_.front());
        pending_.pop_front();
    }
    std::copy_n(r.begin(), std::min(length, r.size()), data);
    return true;
}

// Goes to the front, so the next read gets it before any waiting handshake reply, and of two codes
// sent in a row the newer comes out first. With input reports under nine bytes nothing is queued.
void Controller::sendErrorCode(std::uint8_t errorNumber) {
    std::lock_guard lock(mutex_);
    auto r = inputReport();
    if (r.size() > 8) {
        r[1] = kErrorPackage;
        r[8] = errorNumber;
        pending_.push_front(std::move(r));
    }
}

std::vector<bool> Controller::verdicts() const {
    std::lock_guard lock(mutex_);
    return verdicts_;
}

std::vector<std::array<std::uint8_t, 16>> Controller::challenges() const {
    std::lock_guard lock(mutex_);
    return challenges_;
}

}  // namespace devsim

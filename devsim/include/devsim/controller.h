// The controller's normal-mode interface: the challenge/answer handshake
// over output and input reports (HidD_SetOutputReport / HidD_GetInputReport),
// and error-code packages.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "hid/virtual_bus.h"

namespace devsim {

struct ControllerConfig {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t usage = 0;
    std::uint16_t usagePage = 0;
    std::uint8_t outputReportId = 0;
    std::uint8_t inputReportId = 0;
    std::uint16_t outputReportLength = 65;
    std::uint16_t inputReportLength = 65;
    std::chrono::microseconds reportLatency{0};
};

class Controller : public kvtapp::hid::DeviceBehaviour {
public:
    explicit Controller(ControllerConfig config);

    kvtapp::hid::VirtualDeviceSpec deviceSpec() const;

    // The download channel is not this interface's: writes fail.
    bool onWrite(const std::uint8_t* data, std::size_t length, kvtapp::hid::DeviceIo& io) override;
    bool onSetOutputReport(const std::uint8_t* data, std::size_t length,
                           kvtapp::hid::DeviceIo& io) override;
    bool onGetInputReport(std::uint8_t* data, std::size_t length,
                          kvtapp::hid::DeviceIo& io) override;

    // The next input report read is an error-code package (byte 1 0x5E, byte
    // 8 the error number).
    void sendErrorCode(std::uint8_t errorNumber);

    const ControllerConfig& config() const { return config_; }
    // Verdicts given so far (true = accepted), and the challenges sent.
    std::vector<bool> verdicts() const;
    std::vector<std::array<std::uint8_t, 16>> challenges() const;

private:
    std::vector<std::uint8_t> inputReport() const;

    const ControllerConfig config_;
    mutable std::mutex mutex_;
    std::mt19937 random_;
    std::optional<std::array<std::uint8_t, 16>> challenge_;  // issued, not yet answered
    std::deque<std::vector<std::uint8_t>> pending_;          // input reports to hand out
    std::vector<bool> verdicts_;
    std::vector<std::array<std::uint8_t, 16>> challenges_;
};

}  // namespace devsim

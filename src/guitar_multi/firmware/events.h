// The status and progress events the firmware service sends to the page.
// Every notification goes out twice: on "guitar_" + variant identifier first,
// then on "guitar_" + kind.
#pragma once

#include <string_view>

#include "catalog.h"
#include "shell.h"

namespace tervane::firmware {

// DeviceStatus values. "FAILED_DEVICE_CONNECTED" is known to the page but
// never sent.
namespace status {
inline constexpr std::string_view kNotConnected = "NOT CONNECTED";
inline constexpr std::string_view kConnected = "CONNECTED";
inline constexpr std::string_view kUpdating = "UPDATING";
inline constexpr std::string_view kUpdated = "UPDATED";
inline constexpr std::string_view kFailedDeviceDisconnected = "FAILED_DEVICE_DISCONNECTED";
}  // namespace status

// Percent rounded to two decimals, halves away from zero (12.345 -> 12.35).
double roundProgress(double percent);

// Both emissions end the program when the shell cannot deliver: the page
// would otherwise keep showing a state that is no longer true.
void emitStatus(shell::Shell& shell, const Variant& variant, std::string_view status);
void emitProgress(shell::Shell& shell, const Variant& variant, double percent);

}  // namespace tervane::firmware

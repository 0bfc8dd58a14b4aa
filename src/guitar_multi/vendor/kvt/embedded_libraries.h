// The built KVTApp and KVTAppWrap files, embedded byte for byte at build time
// (target tervane_embedded_libs).
#pragma once

#include <cstdint>
#include <span>

namespace tervane::kvt {

std::span<const std::uint8_t> embeddedKvtApp();
std::span<const std::uint8_t> embeddedKvtAppWrap();

}  // namespace tervane::kvt

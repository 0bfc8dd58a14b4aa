// The path tests link the loader but never load anything.
#include "embedded_libraries.h"

namespace tervane::kvt {
std::span<const std::uint8_t> embeddedKvtApp() {
    return {};
}
std::span<const std::uint8_t> embeddedKvtAppWrap() {
    return {};
}
}  // namespace tervane::kvt

/*
 * Exposes each embedded library as a span from its start symbol to its end symbol, so callers view
 * the linked-in bytes directly, without a copy.
 */
#include "embedded_libraries.h"

// Defined by the generated sources of tervane_embed() (cmake/TervaneEmbed.cmake).
extern "C" const std::uint8_t tervane_embedded_kvtapp[];
// Only its address matters: one past the last byte.
extern "C" const std::uint8_t tervane_embedded_kvtapp_end[];
extern "C" const std::uint8_t tervane_embedded_kvtappwrap[];
extern "C" const std::uint8_t tervane_embedded_kvtappwrap_end[];

namespace tervane::kvt {

std::span<const std::uint8_t> embeddedKvtApp() {
    return {tervane_embedded_kvtapp, tervane_embedded_kvtapp_end};
}

std::span<const std::uint8_t> embeddedKvtAppWrap() {
    return {tervane_embedded_kvtappwrap, tervane_embedded_kvtappwrap_end};
}

}  // namespace tervane::kvt

// Which chips answer in update mode, one by one. The variants' managers only
// say that some chip of theirs answers, and siblings share chips: a device
// whose every chip answers cannot be told by those reports from a sibling
// left partly updated. A manager of the library whose list is one chip
// alone reports exactly that chip.
#pragma once

#include <vector>

#include "catalog.h"

namespace tervane::flash {

// For each chip, whether it answered the library's search: one manager per
// chip, created on the first call and kept (the library never frees one),
// and a wait for their start-up searches, bounded by a few seconds. window:
// the native window the library registers for device notices.
std::vector<bool> chipsPresent(const std::vector<firmware::IcEntry>& chips, void* window);

// The variants among `candidates` whose every chip is present.
std::vector<int> completeVariants(const std::vector<int>& candidates, void* window);

}  // namespace tervane::flash

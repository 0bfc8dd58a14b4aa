/*
 * Works out which variant to flash from the list of variants reporting a device.
 * possibleVariants() goes through the chip sets of each variant in the catalog, asks
 * claimingVariants() which managers would answer to such a set, and keeps the variant when that
 * answer equals the real reports. chooseVariant() weighs those fits against the simulation, the
 * chips seen and the user's request, and returns an index or a refusal text. Nothing is kept
 * between calls.
 */
#include "device_choice.h"

#include <algorithm>

namespace tervane::flash {
namespace {

std::string describeAll(const std::vector<int>& variants) {
    std::string text;
    for (const int v : variants) {
        if (!text.empty())
            text += ", ";
        text += describeVariant(v);
    }
    return text;
}

std::string identifiers(const std::vector<int>& variants) {
    std::string text;
    for (const int v : variants) {
        if (!text.empty())
            text += " or ";
        text += std::string(firmware::variant(v).identifier);
    }
    return text;
}

bool contains(const std::vector<int>& list, int v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// As the library's probe decides: the chip's ids are one of the manager's
// vendor/product pairs, and its chip id is on the manager's list.
bool claims(const firmware::Variant& manager, const firmware::IcEntry& chip) {
    // Two separate flags, because the pair and the chip id may match on different entries:
    // ps_black claims 0377 at 0351:0001 with one entry setting id and another setting pair.
    // Testing both on one entry would lose that claim.
    bool pair = false, id = false;
    for (const firmware::IcEntry& own : manager.chips) {
        pair = pair || (own.vendorId == chip.vendorId && own.productId == chip.productId);
        id = id || own.chipId == chip.chipId;
    }
    return pair && id;
}

}  // namespace

std::string describeVariant(int variant) {
    const firmware::Variant& v = firmware::variant(variant);
    return std::string(v.identifier) + " (" + std::string(v.displayName) + ", " +
           std::string(v.kind) + ")";
}

// One matching chip is enough, and a manager is listed once however many match. The catalog's
// order is kept, which possibleVariants() relies on when it compares.
std::vector<int> claimingVariants(const std::vector<firmware::IcEntry>& chips) {
    std::vector<int> found;
    for (const firmware::Variant& manager : firmware::variants()) {
        if (std::any_of(chips.begin(), chips.end(),
                        [&](const firmware::IcEntry& c) { return claims(manager, c); }))
            found.push_back(manager.index);
    }
    return found;
}

std::vector<int> possibleVariants(const std::vector<int>& connected) {
    std::vector<int> possible;
    for (const firmware::Variant& v : firmware::variants()) {
        // Every set of its chips that may be in update mode at once: one
        // after another, all of them, or those left after a partial update.
        const unsigned subsets = 1u << v.chips.size();
        // Each bit of mask stands for one chip: with two chips subsets is 4, and masks 1, 2 and 3
        // show the first, the second and both. Mask 0 would show no chip at all.
        for (unsigned mask = 1; mask < subsets; ++mask) {
            std::vector<firmware::IcEntry> shown;
            for (std::size_t k = 0; k < v.chips.size(); ++k) {
                if (mask & (1u << k))
                    shown.push_back(v.chips[k]);
            }
            // Whole lists are compared, order included, so connected must be in the catalog's
            // order. One fitting set is enough, and the break keeps the variant from being added
            // twice.
            if (claimingVariants(shown) == connected) {
                possible.push_back(v.index);
                break;
            }
        }
    }
    return possible;
}

DeviceChoice chooseVariant(const std::vector<int>& connected, int requested, int simulated,
                           const std::vector<int>& complete) {
    const std::vector<int> possible = possibleVariants(connected);
    // Stays -1 while the device is not identified. The simulated variant is tested first, so it
    // wins even when the reports fit no variant.
    int identified = -1;
    if (simulated >= 0 && contains(connected, simulated))
        identified = simulated;
    else if (possible.size() == 1)
        identified = possible.front();
    else if (complete.size() == 1 && contains(possible, complete.front()))
        identified = complete.front();

    const std::string found = "the device found answers as " + describeAll(connected);
    // Reports no single device gives: several devices are plugged, whatever
    // was asked for.
    if (identified < 0 && possible.empty()) {
        return {-1, "No single device fits the reports: " + found +
                        ". Plug in one device at a time. Nothing was flashed."};
    }
    if (requested < 0) {
        if (identified >= 0)
            return {identified, {}};
        return {-1, "The device in update mode can be " + identifiers(possible) + " (" + found +
                        "). Name the one to flash with --variant."};
    }
    const firmware::Variant& want = firmware::variant(requested);
    const std::string option = "--variant " + std::string(want.identifier);
    if (identified >= 0 && identified != requested) {
        const firmware::Variant& is = firmware::variant(identified);
        const std::string differs =
            is.kind == want.kind
                ? option + " is not the device found, which is "
                : option + " is of kind " + std::string(want.kind) + ", but the device found is ";
        return {-1, differs + describeVariant(identified) + ". Nothing was flashed."};
    }
    // With possible holding 1 and 4 and nothing identified, a request for 4 passes and one for 2
    // is refused.
    if (identified < 0 && !contains(possible, requested)) {
        return {-1, option + " does not fit the device found: it answers as " +
                        describeAll(connected) + ", which fits " + identifiers(possible) +
                        " only. Nothing was flashed."};
    }
    return {requested, {}};
}

}  // namespace tervane::flash

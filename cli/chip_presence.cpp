/*
 * Finds out which chips answer by giving each distinct chip a library manager of its own and
 * waiting for the managers' reports. The library calls onEvent, which stores the latest state per
 * manager in the shared Presence and wakes the waiting chipsPresent. completeVariants merges the
 * candidates' chip lists, asks once for all of them, and keeps the variants whose chips all
 * answered.
 */
#include "chip_presence.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "library_log.h"
#include "terminal_shell.h"
#include "vendor_library.h"

namespace tervane::flash {
namespace {

struct Presence {
    // Guards connected, which library threads write while chipsPresent reads it.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<const void*, bool> connected;  // by manager, its last report
};

Presence& presence() {
    static Presence* const p = new Presence;  // library threads call in until _Exit
    return *p;
}

void TERVANE_KVT_CALL onEvent(kvt::HidManager* manager, int code, const void*, int) {
    constexpr int kConnected = 0, kDisconnected = 1;
    if (code != kConnected && code != kDisconnected)
        return;
    Presence& p = presence();
    {
        std::lock_guard lock(p.mutex);
        // Creates the entry if needed, so a report that arrives before newHidManager has returned
        // its pointer is not lost.
        p.connected[manager] = code == kConnected;
    }
    p.changed.notify_all();
}

bool sameChip(const firmware::IcEntry& a, const firmware::IcEntry& b) {
    return a.vendorId == b.vendorId && a.productId == b.productId && a.chipId == b.chipId;
}

}  // namespace

std::vector<bool> chipsPresent(const std::vector<firmware::IcEntry>& chips, void* window) {
    // The start-up search announces a chip within a fraction of a second;
    // past the floor, the wait ends once the library's traffic is quiet.
    constexpr auto kFloor = std::chrono::milliseconds(1000);
    constexpr auto kQuiet = std::chrono::milliseconds(300);
    constexpr auto kBound = std::chrono::seconds(4);
    // Kept across calls so that a chip asked about again reuses its manager. No lock covers it, so
    // calls must not overlap.
    static std::vector<std::pair<firmware::IcEntry, const void*>> made;
    const auto started = Clock::now();
    std::vector<const void*> managers;
    for (const firmware::IcEntry& chip : chips) {
        const auto known = std::find_if(made.begin(), made.end(),
                                        [&](const auto& m) { return sameChip(m.first, chip); });
        if (known != made.end()) {
            managers.push_back(known->second);
            continue;
        }
        // A made-up variant whose list is a span over this one chip. The span borrows chip, so it
        // must not outlive it.
        firmware::Variant alone{-1, "", "", "", std::span<const firmware::IcEntry>(&chip, 1)};
        const firmware::HidManagerConfig config = firmware::buildHidManagerConfig(alone);
        const void* manager = kvt::vendorLibrary().newHidManager()(window, &onEvent, config.data());
        made.emplace_back(chip, manager);
        managers.push_back(manager);
    }
    Presence& p = presence();
    // Taken only after the managers exist: onEvent needs the same mutex, and a report sent during
    // creation would otherwise block.
    std::unique_lock lock(p.mutex);
    // A null manager can never report, so it counts as there and does not hold up the wait; the
    // result below still looks it up in the map.
    const auto allThere = [&] {
        return std::all_of(managers.begin(), managers.end(), [&](const void* m) {
            const auto it = p.connected.find(m);
            return m == nullptr || (it != p.connected.end() && it->second);
        });
    };
    for (;;) {
        const auto now = Clock::now();
        if (allThere() || now - started >= kBound)
            break;
        // For example, with a chip missing and the last library message at 900 ms, the wait ends
        // at about 1200 ms.
        if (now - started >= kFloor && now - lastLibraryMessageAt() >= kQuiet)
            break;
        // Releases the lock so that onEvent can record. The 20 ms limit is needed because silence
        // sends no notification and has to be noticed by looking at the clock.
        p.changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    std::vector<bool> present;
    // Keeps the order of chips, which completeVariants relies on when it pairs the two by index.
    for (const void* m : managers) {
        const auto it = p.connected.find(m);
        present.push_back(it != p.connected.end() && it->second);
    }
    return present;
}

std::vector<int> completeVariants(const std::vector<int>& candidates, void* window) {
    std::vector<firmware::IcEntry> chips;
    for (const int v : candidates) {
        for (const firmware::IcEntry& chip : firmware::variant(v).chips) {
            // Chips shared between candidates are asked about once.
            if (std::none_of(chips.begin(), chips.end(),
                             [&](const firmware::IcEntry& c) { return sameChip(c, chip); }))
                chips.push_back(chip);
        }
    }
    const std::vector<bool> present = chipsPresent(chips, window);
    std::vector<int> complete;
    for (const int v : candidates) {
        const auto& own = firmware::variant(v).chips;
        if (std::all_of(own.begin(), own.end(), [&](const firmware::IcEntry& chip) {
                // The bool() below turns the vector<bool> proxy into a plain value, so both
                // returns of the lambda have one type.
                for (std::size_t i = 0; i < chips.size(); ++i) {
                    if (sameChip(chips[i], chip))
                        return bool(present[i]);
                }
                return false;
            }))
            complete.push_back(v);
    }
    return complete;
}

}  // namespace tervane::flash

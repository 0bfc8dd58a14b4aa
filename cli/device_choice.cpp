#include "device_choice.h"

#include <algorithm>

#include "catalog.h"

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

}  // namespace

std::string describeVariant(int variant) {
    const firmware::Variant& v = firmware::variant(variant);
    return std::string(v.identifier) + " (" + std::string(v.displayName) + ", " +
           std::string(v.kind) + ")";
}

DeviceChoice chooseVariant(const std::vector<int>& connected, int requested, int simulated) {
    const auto reports = [&](int v) {
        return std::find(connected.begin(), connected.end(), v) != connected.end();
    };
    int identified = -1;
    if (simulated >= 0 && reports(simulated))
        identified = simulated;
    else if (connected.size() == 1)
        identified = connected.front();

    if (requested < 0) {
        if (identified >= 0)
            return {identified, {}};
        return {-1, "The device in update mode answers as several variants: " +
                        describeAll(connected) + ". Name the one to flash with --variant."};
    }
    const firmware::Variant& want = firmware::variant(requested);
    if (identified >= 0 && firmware::variant(identified).kind != want.kind) {
        return {-1, "--variant " + std::string(want.identifier) + " is a " +
                        std::string(want.kind) + " variant, but the device found is " +
                        describeVariant(identified) + ". Nothing was flashed."};
    }
    if (!reports(requested)) {
        return {-1, "No " + std::string(want.identifier) +
                        " device in update mode; the device found answers as " +
                        describeAll(connected) + ". Nothing was flashed."};
    }
    return {requested, {}};
}

}  // namespace tervane::flash

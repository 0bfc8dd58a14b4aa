/*
 * Lists update devices that are present but that this process may not open, as JSON lines or table
 * rows on standard output. The permission hint goes once to standard error, which keeps the JSON
 * output parseable. With simulated devices it prints nothing.
 */
#include <cstdio>

#include "commands.h"
#include "device_access.h"
#include "json_lines.h"
#include "simulation.h"

namespace tervane::flash {

void listBlocked() {
    if (firmware::simulatedDevices())
        return;
    const auto blocked = device_access::blockedUpdateDevices();
    for (const device_access::BlockedDevice& d : blocked) {
        if (jsonOutput()) {
            printJsonLine({{"type", "blocked"},
                           {"path", d.devnode},
                           {"vendorId", d.vendorId},
                           {"productId", d.productId}});
            continue;
        }
        std::printf("%-18s %04x:%04x              found, no permission\n", d.devnode.c_str(),
                    unsigned(d.vendorId), unsigned(d.productId));
    }
    if (!blocked.empty())
        std::fprintf(stderr, "%s\n", device_access::permissionHint().c_str());
}

}  // namespace tervane::flash

#include <cstdint>
#include <cstdio>
#include <vector>

#include "catalog.h"
#include "commands.h"
#include "exit_codes.h"
#include "json_lines.h"
#include "monitor.h"
#include "vendor_library.h"

namespace tervane::flash {

int runCheck(Session&) {
    const bool json = jsonOutput();
    const firmware::ManagerTable* managers = firmware::managerTable();
    const kvt::VendorLibrary& library = kvt::vendorLibrary();
    bool allAccepted = true;
    for (const firmware::Variant& v : firmware::variants()) {
        // Writable copies, as the upgrade run hands them over.
        std::vector<std::vector<std::uint8_t>> copies;
        for (const firmware::FirmwareImage& image : firmware::imagesOf(v))
            copies.emplace_back(image.bytes.begin(), image.bytes.end());
        const firmware::ImageTable table = firmware::buildImageTable(copies);
        // The library marks each check with an empty line on standard
        // output; flushing first keeps ours in order with it.
        std::fflush(stdout);
        const bool accepted = library.checkICsBinData()((*managers)[v.index], table.images.data(),
                                                        table.sizes.data()) != 0;
        allAccepted = allAccepted && accepted;
        if (json) {
            printJsonLine({{"type", "check"}, {"variant", v.identifier}, {"accepted", accepted}});
            continue;
        }
        std::printf("%-18.*s %s\n", int(v.identifier.size()), v.identifier.data(),
                    accepted ? "accepted" : "rejected");
    }
    std::fflush(stdout);
    return allAccepted ? kExitSuccess : kExitUpdateFailed;
}

}  // namespace tervane::flash

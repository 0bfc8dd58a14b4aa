/*
 * Feeds scenarioFor a table of simulate settings and compares the results. A known variant name
 * becomes its chip list followed by "sequential" and the given options; anything else gives
 * nullopt.
 */
#include "simulation.h"

#include <gtest/gtest.h>

namespace tervane::firmware {
namespace {

TEST(Simulation, VariantBecomesItsChipsInProgrammingOrderWithOptionsPassedThrough) {
    struct Case {
        const char* simulate;
        // Holds nullopt where the setting is refused: the name must match exactly, so upper case,
        // an empty setting and options without a name all fail.
        std::optional<std::string> scenario;
    };
    const Case cases[] = {
        {"xbox_black", "2f24:0001:03b0 0351:0001:0377 0351:0001:0064;sequential"},
        {"xbox_black;plug=200;latency=usb-fs",
         "2f24:0001:03b0 0351:0001:0377 0351:0001:0064;sequential;"
         "plug=200;latency=usb-fs"},
        {"ps_dongle_black", "3651:0001:037a 3651:0001:01ef;sequential"},
        {"xbox_dongle_black;fault=01ef:checksum",
         "2f24:0001:03b8 0351:0001:01ef;sequential;fault=01ef:checksum"},
        // Given already: not repeated.
        {"xbox_blue;plug=0;sequential",
         "2f24:0001:0376 0351:0001:0377 0351:0001:0064;plug=0;sequential"},
        {"xbox_purple", std::nullopt},
        {"XBOX_BLACK", std::nullopt},
        {"", std::nullopt},
        {";plug=0", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scenarioFor(c.simulate), c.scenario) << c.simulate;
}

}  // namespace
}  // namespace tervane::firmware

/*
 * Collects log lines at debug level and expects exactly one from resetUsbFlags; with a stricter
 * filter the debug message would not reach the sink.
 */
#include <gtest/gtest.h>

#include "logger.h"
#include "usb_flags.h"

namespace tervane::registry {
namespace {

TEST(UsbFlagsResetPosix, OnlySaysThereIsNothingToClear) {
    std::vector<std::string> lines;
    std::vector<std::string> notes;
    logging::install({false, logging::Filter::parse("debug", notes)},
                     [&](std::string_view line) { lines.emplace_back(line); });
    resetUsbFlags();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("debug ui::utils::registry: No USB flags to clear on this platform"),
              std::string::npos)
        << lines[0];
}

}  // namespace
}  // namespace tervane::registry

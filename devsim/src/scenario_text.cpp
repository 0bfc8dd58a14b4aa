/*
 * Turns a one-line scenario text into a `Scenario`: chips separated by spaces, then options
 * separated by semicolons. Small field parsers check each value and throw through `fail`, and
 * `parseScenario` turns the throw into an error string, so callers see no exception. Chips are
 * read before options because a fault has to name a chip already in the scenario. A text such as
 * `1234:abcd:0100;latency=usb-fs` gives one chip and a 1000 microsecond latency.
 */
#include "devsim/scenario_text.h"

#include <algorithm>
#include <charconv>

namespace devsim {
namespace {

// Full microseconds of one full-speed frame: one report each way per frame.
constexpr std::chrono::microseconds kUsbFullSpeedReport{1000};

// Doesn't derive from `std::exception`, so a general handler for that type would miss it. Code
// that calls these helpers has to catch it by this type, as `parseScenario` does.
struct ParseError {
    std::string message;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Keeps empty parts, so `a;;b` gives three, and returns at least one part even for empty text.
// That is why `parts[0]` can be read without a check. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        s.remove_prefix(at + 1);
    }
}

// Being `noreturn`, it lets the parsers use their values right after a check without an else
// branch.
[[noreturn]] void fail(std::string_view token, std::string_view why) {
    throw ParseError{"bad token \"" + std::string(token) + "\": " + std::string(why)};
}

std::uint16_t hex16(std::string_view field, std::string_view token, std::string_view what) {
    unsigned value = 0;
    const auto* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, value, 16);
    // At most four digits always fit 16 bits, so the cast below loses nothing. Requiring `ptr` to
    // reach the end rejects trailing characters, and with them a `0x` prefix, where parsing stops
    // at the x.
    if (field.empty() || field.size() > 4 || ec != std::errc() || ptr != end)
        fail(token, std::string(what) + " must be 1 to 4 hex digits");
    return static_cast<std::uint16_t>(value);
}

// `T` is deduced from `max`, which also bounds the value and so keeps the final cast lossless. A
// number too large even for the wide type is reported through `ec` and gets the same message.
template <class T>
T decimal(std::string_view field, std::string_view token, std::string_view what, T max) {
    unsigned long long value = 0;
    const auto* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, value, 10);
    if (field.empty() || ec != std::errc() || ptr != end || value > max)
        fail(token, std::string(what) + " must be a decimal number up to " + std::to_string(max));
    return static_cast<T>(value);
}

ChipSpec parseChip(std::string_view token) {
    ChipSpec chip;
    std::string_view ids = token;
    // The protocol word is cut off first so that the split sees only the three ids. Without an `@`
    // the default from `ChipSpec` stays.
    if (const auto at = token.find('@'); at != std::string_view::npos) {
        ids = token.substr(0, at);
        chip.protocolWord = hex16(token.substr(at + 1), token, "protocol word");
    }
    const auto fields = split(ids, ':');
    if (fields.size() != 3)
        fail(token, "a chip is VID:PID:CHIPID[@PROTO]");
    chip.vendorId = hex16(fields[0], token, "vendor id");
    chip.productId = hex16(fields[1], token, "product id");
    chip.chipId = hex16(fields[2], token, "chip id");
    return chip;
}

void parseOption(std::string_view token, Scenario& s) {
    const auto eq = token.find('=');
    const std::string_view name = token.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : token.substr(eq + 1);
    // Separates `dump`, which falls through to the unknown option error, from `dump=`, which is
    // told that it needs a folder.
    const bool hasValue = eq != std::string_view::npos;

    if (name == "sequential" || name == "allok") {
        if (hasValue)
            fail(token, "takes no value");
        (name == "sequential" ? s.sequential : s.allOk) = true;
    } else if (name == "plug" && hasValue) {
        s.plugDelay = std::chrono::milliseconds(decimal(value, token, "plug delay", 600000u));
    } else if (name == "replug" && hasValue) {
        s.replug = std::chrono::milliseconds(decimal(value, token, "replug delay", 600000u));
    } else if (name == "reboot" && hasValue) {
        s.rebootTime = std::chrono::milliseconds(decimal(value, token, "reboot time", 600000u));
    } else if (name == "latency" && hasValue) {
        s.latency =
            value == "usb-fs"
                ? kUsbFullSpeedReport
                : std::chrono::microseconds(decimal(value, token, "latency (or usb-fs)", 1000000u));
    } else if (name == "fault" && hasValue) {
        const auto fields = split(value, ':');
        if (fields.size() < 2 || fields.size() > 3)
            fail(token, "a fault is CHIPID:POINT[:BLOCK]");
        ChipFault f;
        f.chipId = hex16(fields[0], token, "chip id");
        const auto point = faultPointFromName(fields[1]);
        if (!point)
            fail(token,
                 "unknown fault point (no-info, begin, chunk, setup, program, "
                 "verify-write, checksum, unplug, hang, finish)");
        f.fault.point = *point;
        if (fields.size() == 3) {
            if (*point == FaultPoint::kFinish)
                fail(token, "finish takes no block");
            f.fault.block = decimal(fields[2], token, "block", 0xFFFFFFFFu);
        }
        // Works only because the chips are already in the scenario when options are parsed. It
        // catches a mistyped id that would otherwise give a fault no chip has.
        const bool known = std::any_of(s.chips.begin(), s.chips.end(),
                                       [&](const ChipSpec& c) { return c.chipId == f.chipId; });
        if (!known)
            fail(token, "no chip of the scenario has this chip id");
        // Faults add up, whereas a repeated `ctrl` or delay option replaces the earlier value.
        s.faults.push_back(f);
    } else if (name == "dump" && hasValue) {
        if (value.empty())
            fail(token, "needs a folder");
        s.dumpDir = std::string(value);
    } else if (name == "ctrl" && hasValue) {
        const auto fields = split(value, ':');
        if (fields.size() != 4)
            fail(token, "ctrl is VID:PID:USAGE:USAGEPAGE");
        ControllerConfig c;
        c.vendorId = hex16(fields[0], token, "vendor id");
        c.productId = hex16(fields[1], token, "product id");
        c.usage = hex16(fields[2], token, "usage");
        c.usagePage = hex16(fields[3], token, "usage page");
        s.controller = c;
    } else {
        fail(token, "unknown option");
    }
}

}  // namespace

ParsedScenario parseScenario(std::string_view text) {
    ParsedScenario result;
    Scenario& s = result.scenario;
    try {
        const auto parts = split(text, ';');
        for (std::string_view token : split(trim(parts[0]), ' ')) {
            if (token.empty())
                continue;  // runs of spaces
            const ChipSpec chip = parseChip(token);
            // Chip ids must be unique, since a fault finds its chip by this id alone.
            for (const auto& other : s.chips) {
                if (other.chipId == chip.chipId)
                    fail(token, "chip id already used by another chip");
            }
            s.chips.push_back(chip);
        }
        if (s.chips.empty())
            fail(trim(parts[0]), "the scenario names no chip");
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::string_view token = trim(parts[i]);
            if (!token.empty())
                parseOption(token, s);
        }
        // Done after all options, so `latency` reaches the controller whether it was written
        // before or after `ctrl`.
        if (s.controller)
            s.controller->reportLatency = s.latency;
    } catch (const ParseError& e) {
        result.error = e.message;
        // Drops whatever was parsed before the error, so a failed parse never hands out half a
        // scenario.
        result.scenario = Scenario{};
    }
    return result;
}

}  // namespace devsim

// Reading a device recording into the devices a replay plugs (replay.h).
#include <cstdio>
#include <fstream>
#include <map>

#include "devsim/replay.h"
#include "hid/recording_format.h"

namespace devsim {

namespace {

using kvtapp::hid::recording::bytesOf;
using kvtapp::hid::recording::Line;
using kvtapp::hid::recording::parseLine;

// Sends and gets that failed with this error leave no step, so the replay isn't asked to repeat
// calls made to a device that had already left.
constexpr std::uint32_t kDeviceNotConnected = 1167;
constexpr std::uint8_t kInfoCommand = 0xE1;

// Tells the calls that carry bytes to the device from all other ops. An empty result sends `take`
// on to its later branches.
std::optional<ReplayStep::Kind> sentKind(const std::string& op) {
    if (op == "write")
        return ReplayStep::Kind::kWrite;
    if (op == "set_output")
        return ReplayStep::Kind::kSetOutput;
    if (op == "set_feature")
        return ReplayStep::Kind::kSetFeature;
    return std::nullopt;
}

std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Turns recording lines, fed in file order, into devices and their steps. Order matters because
// the clock, the last departure and the last send on each handle all carry over from line to line.
// Ops it doesn't know are accepted without adding a step, so false means only that a needed value
// is absent or malformed.
class Reader {
public:
    Recording& out;
    explicit Reader(Recording& recording) : out(recording) {}

    // False (with `out.error`) on a line the format does not have.
    bool take(const Line& line) {
        // `t` is the time since the previous line, so it has to be added before any early return.
        // Otherwise a skipped line would shift every later step and gap.
        now_ += line.num("t");
        const std::string op = line.str("op");
        if (op == "device") {
            deviceNamed(line.str("dev"));
            return true;
        }
        // Only the latest departure is remembered. A device first seen after two departures is
        // tied to the second one.
        if (op == "gone") {
            const int d = deviceNamed(line.str("dev"));
            out.devices[d].leaves = true;
            lastGone_ = d;
            goneAt_ = now_;
            return true;
        }
        if (op == "list") {
            const auto it = line.lists.find("devs");
            if (it == line.lists.end())
                return false;
            for (const std::string& name : it->second)
                seen(deviceNamed(name));
            return true;
        }
        if (!line.has("dev"))
            return true;  // a call on a handle the recording never saw opened
        const int d = deviceNamed(line.str("dev"));
        // Taken only after `deviceNamed`, which may grow the vector and would leave an earlier
        // reference dangling.
        ReplayDevice& dev = out.devices[d];
        kvtapp::hid::VirtualDeviceSpec& spec = dev.spec;
        const bool ok = line.flag("ok");
        const bool gone = line.num("err") == kDeviceNotConnected;
        // An open counts as a sighting even when it failed, since `ok` isn't looked at here.
        if (op == "open") {
            seen(d);
        } else if (op == "attributes" && ok && !attributes_[d]) {
            // The first successful answer fixes the ids and later ones are passed over. Caps and
            // strings differ: there the latest successful answer wins.
            attributes_[d] = true;
            spec.vendorId = static_cast<std::uint16_t>(line.num("vid"));
            spec.productId = static_cast<std::uint16_t>(line.num("pid"));
            spec.versionNumber = static_cast<std::uint16_t>(line.num("version"));
        } else if (op == "caps" && ok) {
            spec.usage = static_cast<std::uint16_t>(line.num("usage"));
            spec.usagePage = static_cast<std::uint16_t>(line.num("usage_page"));
            spec.inputReportLength = static_cast<std::uint16_t>(line.num("in"));
            spec.outputReportLength = static_cast<std::uint16_t>(line.num("out"));
            spec.featureReportLength = static_cast<std::uint16_t>(line.num("feature"));
        } else if (op == "output_value_cap") {
            // Not gated on `ok` like its neighbours, because a failed query is itself the answer:
            // the device has no such cap.
            spec.hasOutputValueCap = ok;
            spec.outputValueCapReportId = static_cast<std::uint8_t>(line.num("report_id"));
        } else if (op == "serial" && ok) {
            spec.serialNumber = wide(line.str("value"));
        } else if (op == "manufacturer" && ok) {
            spec.manufacturer = wide(line.str("value"));
        } else if (op == "product" && ok) {
            spec.product = wide(line.str("value"));
        } else if (const auto kind = sentKind(op)) {
            if (gone)
                return true;
            ReplayStep step;
            step.kind = *kind;
            if (!bytes(line, &step.data))
                return false;
            // A send that failed for another reason is still kept as a step, with its failure
            // recorded in `ok`.
            step.ok = ok;
            step.call = line.num("n");
            step.at = now_;
            dev.steps.push_back(std::move(step));
            // Replaces the previous send on this handle, so reads from here on belong to this
            // step. An index is stored rather than a pointer because `steps` keeps growing and may
            // move its elements.
            lastOnHandle_[line.num("h")] = {d, dev.steps.size() - 1};
        } else if (op == "get_input" || op == "get_feature") {
            if (gone)
                return true;
            ReplayStep step;
            step.kind =
                op == "get_input" ? ReplayStep::Kind::kGetInput : ReplayStep::Kind::kGetFeature;
            step.ok = ok;
            if (ok && !bytes(line, &step.data))
                return false;
            if (!ok)
                step.data.assign(static_cast<std::size_t>(line.num("len")), 0);
            step.call = line.num("n");
            step.at = now_;
            // Gets don't touch `lastOnHandle_`, so a read that follows one is still credited to
            // the last send on that handle.
            dev.steps.push_back(std::move(step));
        } else if (op == "read" && line.has("data")) {
            std::vector<std::uint8_t> report;
            if (!bytes(line, &report))
                return false;
            // The answer to the last report sent on the same handle (several
            // of the host's threads may ask one device at the same time).
            const auto asked = lastOnHandle_.find(line.num("h"));
            // The device is compared as well as the handle, since a handle value can come back for
            // another device after the first was closed.
            if (asked == lastOnHandle_.end() || asked->second.first != d)
                return true;  // nothing asked for it: a report the host ignores
            ReplayStep& step = dev.steps[asked->second.second];
            // Bounds what one send can collect. The test lets a report in while 64 are stored, so
            // a step holds at most 65 answers, and further reads are skipped without an error.
            if (step.answers.size() > 64)
                return true;
            // The chip id is read from the answer to an info command, high byte first: 0x12 in
            // report[5] and 0x34 in report[6] give 0x1234. The size checks guard both index
            // accesses, and an id already found is kept.
            if (!dev.chipId && step.data.size() > 2 && step.data[2] == kInfoCommand &&
                report.size() > 6)
                dev.chipId = static_cast<std::uint16_t>(report[5] << 8 | report[6]);
            step.answers.push_back(std::move(report));
        }
        return true;
    }

private:
    static bool bytes(const Line& line, std::vector<std::uint8_t>* out) {
        // The default of -1 makes a missing length fail the range check below. `*out` is assigned
        // only on success, so a failed call leaves the caller's buffer as it was.
        const auto len = line.num("len", -1);
        if (len < 0 || len > 0x10000)
            return false;
        auto data = bytesOf(line.str("data"), static_cast<std::size_t>(len));
        if (!data)
            return false;
        *out = std::move(*data);
        return true;
    }

    // Finds or creates the device for a name. The index it returns is valid for `out.devices`,
    // `attributes_` and `listed_` alike, so all three must grow together and nothing may be erased
    // from them. Creating an entry doesn't count as seeing the device; `seen` does that.
    int deviceNamed(const std::string& name) {
        const auto it = index_.find(name);
        if (it != index_.end())
            return it->second;
        ReplayDevice dev;
        dev.name = name;
        out.devices.push_back(std::move(dev));
        attributes_.push_back(false);
        listed_.push_back(false);
        return index_[name] = static_cast<int>(out.devices.size() - 1);
    }

    // First sighting: the device came with the last departure before it.
    void seen(int d) {
        if (listed_[d])
            return;
        listed_[d] = true;
        out.devices[d].follows = lastGone_;
        // With a departure at 500 and a first sighting at 800 the gap is 300. With no departure
        // yet, `follows` is -1 and the gap counts from the start of the recording.
        out.devices[d].gap = lastGone_ < 0 ? now_ : now_ - goneAt_;
    }

    std::map<std::string, int> index_;
    std::map<std::int64_t, std::pair<int, std::size_t>> lastOnHandle_;  // handle -> device, step
    std::vector<bool> attributes_;
    std::vector<bool> listed_;
    int lastGone_ = -1;
    std::int64_t goneAt_ = 0;
    std::int64_t now_ = 0;
};

}  // namespace

Recording readRecording(const std::string& path) {
    Recording recording;
    // Binary mode leaves line ends as they are on every platform, which is why a trailing carriage
    // return is stripped by hand below.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        recording.error = "cannot read the recording " + path;
        return recording;
    }
    // The reader fills `recording` in place, so a result with an error may still hold the devices
    // read up to the bad line. Callers need to check `error` first.
    Reader reader(recording);
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        // Counted before blank lines are skipped, so the number in an error message matches the
        // line in the file.
        ++number;
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (text.empty())
            continue;
        const auto line = parseLine(text);
        const std::string where = "recording line " + std::to_string(number);
        if (!line) {
            recording.error = where + " is not a JSON object of the recording format";
            return recording;
        }
        // The header is used up here and never reaches the reader, so it adds nothing to the
        // clock.
        if (number == 1) {
            if (line->str("format") != kvtapp::hid::recording::kFormatName) {
                recording.error = where + ": not a device recording";
                return recording;
            }
            if (line->num("version") != kvtapp::hid::recording::kFormatVersion) {
                recording.error = where + ": format version " + line->str("version") +
                                  " (this build reads version " +
                                  std::to_string(kvtapp::hid::recording::kFormatVersion) + ")";
                return recording;
            }
            recording.madeBy = line->str("made_by");
            recording.system = line->str("system");
            continue;
        }
        if (!reader.take(*line)) {
            recording.error = where + ": a value is missing or malformed";
            return recording;
        }
    }
    if (number == 0)
        recording.error = "the recording " + path + " is empty";
    return recording;
}

ParsedReplay parseReplayOptions(std::string_view text) {
    ParsedReplay parsed;
    // Everything before the first semicolon is the file name, so a path can't contain one. Without
    // a semicolon `substr` takes the whole text and no options remain.
    const std::size_t semicolon = text.find(';');
    parsed.options.file = std::string(text.substr(0, semicolon));
    if (parsed.options.file.empty())
        parsed.error = "replay: names no recording file";
    std::string_view rest =
        semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon + 1);
    // Stops at the first error, including a missing file name, so the message names the earliest
    // problem. When an option is repeated, the later one wins.
    while (!rest.empty() && parsed.error.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view option = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (option.empty())
            continue;
        if (option == "speed=recorded") {
            parsed.options.recordedSpeed = true;
        } else if (option == "speed=fast") {
            parsed.options.recordedSpeed = false;
        } else if (option.substr(0, 5) == "plug=" && option.size() > 5 && option.size() < 11 &&
                   option.find_first_not_of("0123456789", 5) == std::string_view::npos) {
            // The checks above leave one to five digits, at most 99999, so `stol` can neither
            // throw nor overflow. `plug=1500` gives 1500 ms, while a bare `plug=` ends up in the
            // error branch.
            parsed.options.plugDelay =
                std::chrono::milliseconds(std::stol(std::string(option.substr(5))));
        } else {
            parsed.error = "replay option '" + std::string(option) +
                           "' is not speed=recorded, speed=fast or plug=MS";
        }
    }
    return parsed;
}

}  // namespace devsim

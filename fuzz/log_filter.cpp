// TERVANE_LOG: the program's log directives, parsed as the program parses
// them, then used: a record for each of the program's targets and for each
// target the text names, at every level, through an output with that filter.
//
// Input: the text (up to its first NUL, as an environment value ends there).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "input.h"
#include "logger.h"

namespace {

using namespace tervane::fuzz;
using tervane::logging::Level;

constexpr std::string_view kProgramTargets[] = {
    "ui::shell",    "ui::guitar_multi", "ui::guitar_multi::firmware",
    "ui::commands", "spdlog",           "kvtapp",
    "flash"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = asText(data, size);
    text = text.substr(0, text.find('\0'));

    std::vector<std::string> notes;
    tervane::logging::Settings settings;
    settings.colour = size % 2 == 1;
    settings.filter = tervane::logging::Filter::parse(text, notes);
    for (const std::string& note : notes) {
        if (note.empty())
            std::abort();
    }

    std::vector<std::string_view> targets(std::begin(kProgramTargets), std::end(kProgramTargets));
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        const std::string_view directive = rest.substr(0, comma);
        targets.push_back(directive.substr(0, directive.find('=')));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }

    std::size_t written = 0;
    tervane::logging::Output output(std::move(settings),
                                    [&](std::string_view line) { written += line.size(); });
    for (std::string_view target : targets) {
        for (Level level :
             {Level::trace, Level::debug, Level::info, Level::warn, Level::error, Level::off}) {
            if (level == Level::off && output.enabled(target, level)) {
                std::fprintf(stderr, "fuzz: records at level off pass\n");
                std::abort();
            }
            output.write(target, level, "record", {{"text", std::string(text.substr(0, 32))}});
        }
    }
    return 0;
}

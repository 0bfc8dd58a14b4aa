#include "program_log.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "library_log.h"
#include "logger.h"
#include "platform.h"
#include "progress_view.h"

namespace tervane::flash {
namespace {

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

}  // namespace

void installProgramLog() {
    logging::Settings settings = logging::settingsFromEnvironment();
    // A terminal program shows its warnings (a history that was not
    // written) unless TERVANE_LOG says otherwise; the window's log keeps
    // errors only.
    if (std::getenv("TERVANE_LOG") == nullptr) {
        std::vector<std::string> notes;
        settings.filter = logging::Filter::parse("warn", notes);
    }
    settings.colour = settings.colour && platform::isTerminal(stderr);
    logging::install(std::move(settings),
                     [](std::string_view line) { printLine(stderr, withoutLineEnd(line)); });
    logging::output().setTap([](std::string_view line) { keepInLogFile(withoutLineEnd(line)); });
}

}  // namespace tervane::flash

#include "program_log.h"

#include <cstdio>
#include <string_view>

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
    settings.colour = settings.colour && platform::isTerminal(stderr);
    logging::install(std::move(settings),
                     [](std::string_view line) { printLine(stderr, withoutLineEnd(line)); });
    logging::output().setTap([](std::string_view line) { keepInLogFile(withoutLineEnd(line)); });
}

}  // namespace tervane::flash

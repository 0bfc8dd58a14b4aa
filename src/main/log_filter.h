// The log filter: which targets write at which level.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tervane::logging {

// Ordered by severity, so a record passes when its level >= the threshold.
enum class Level { trace, debug, info, warn, error, off };

// Parses a level name ("trace", "debug", "info", "warn"/"warning", "error",
// "off"), in any letter case. Returns false for anything else.
bool parseLevel(std::string_view text, Level& level);

// Comma-separated directives, each "target=level" or a bare "level". A target
// covers itself and its sub-targets ("ui::guitar_multi" covers
// "ui::guitar_multi::firmware"); the longest matching target wins, and a bare
// level sets the threshold of every target no directive names. Without a
// valid directive only errors pass.
class Filter {
public:
    Filter() = default;

    // Invalid directives are skipped; each one adds a human-readable note to
    // `notes` so the caller can report it.
    static Filter parse(std::string_view text, std::vector<std::string>& notes);

    Level thresholdFor(std::string_view target) const;
    bool enabled(std::string_view target, Level level) const {
        return level != Level::off && level >= thresholdFor(target);
    }

private:
    struct Directive {
        std::string target;
        Level level;
    };
    std::vector<Directive> directives_;
    Level fallback_ = Level::error;
};

}  // namespace tervane::logging

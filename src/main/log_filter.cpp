/*
 * Splits the filter text at commas into a fallback level and a list of target rules, then finds
 * the rule that fits a target best. Filter::parse does the first part and turns each piece it
 * rejects into a note; thresholdFor does the second, going through the whole list at each call.
 * Text is trimmed and checked while parsing, so a lookup only compares prefixes.
 */
#include "log_filter.h"

#include <algorithm>
#include <cctype>

namespace tervane::logging {
namespace {

// The casts matter: std::isspace is undefined for a negative char, which a UTF-8 byte can be.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool validTarget(std::string_view target) {
    if (target.empty())
        return false;
    return std::all_of(target.begin(), target.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
               c == '.';
    });
}

// "a::b" covers "a::b" and "a::b::c", but not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
        return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

// On failure, level keeps the value it had.
bool parseLevel(std::string_view text, Level& level) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::trace}, {"debug", Level::debug},  {"info", Level::info},
        {"warn", Level::warn},   {"warning", Level::warn}, {"error", Level::error},
        {"off", Level::off},
    };
    for (const auto& [name, value] : names) {
        if (lower == name) {
            level = value;
            return true;
        }
    }
    return false;
}

Filter Filter::parse(std::string_view text, std::vector<std::string>& notes) {
    Filter filter;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view raw = text.substr(0, comma);
        // The last piece needs its own case: npos + 1 wraps to 0, so the loop would get the same
        // text again and never end.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const std::string_view directive = trim(raw);
        // Empty pieces are dropped without a note, so "info,,ui=debug," gives just two directives.
        if (directive.empty())
            continue;

        Level level;
        const size_t eq = directive.find('=');
        if (eq == std::string_view::npos) {
            if (parseLevel(directive, level))
                filter.fallback_ = level;
            else
                notes.push_back("ignoring invalid log directive '" + std::string(directive) +
                                "': not a level");
            continue;
        }
        const std::string_view target = trim(directive.substr(0, eq));
        // The split is at the first '=', so "a=b=info" has the level text "b=info" and is noted as
        // a bad level. "ui=" leaves an empty level text and ends the same way.
        const std::string_view levelText = trim(directive.substr(eq + 1));
        if (!validTarget(target)) {
            notes.push_back("ignoring invalid log directive '" + std::string(directive) +
                            "': bad target");
        } else if (!parseLevel(levelText, level)) {
            notes.push_back("ignoring invalid log directive '" + std::string(directive) +
                            "': bad level");
        } else {
            filter.directives_.push_back({std::string(target), level});
        }
    }
    return filter;
}

// Rules that cover the same target are all prefixes of it, so equal length means equal text. With
// "info,ui=warn,ui::shell=debug", the target "ui::shell" gets debug, "ui::log_file" gets warn and
// "spdlog" gets info.
Level Filter::thresholdFor(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        // A later directive for the same target replaces an earlier one.
        if (covers(d.target, target) && (!best || d.target.size() >= best->target.size()))
            best = &d;
    }
    return best ? best->level : fallback_;
}

}  // namespace tervane::logging

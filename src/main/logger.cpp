/*
 * Filters records, formats each as a line and hands it to a writer. Output::write checks the
 * filter, appends the fields to the message and passes a spdlog record to LineSink, which formats
 * it under its mutex, then calls the writer and, if set, the tap. install publishes one Output
 * through g_installed and points spdlog's default logger at the same sink. output() returns that
 * one, or a fallback while none is installed; neither is ever destroyed, so the references it
 * gives out stay valid.
 */
#include "logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tervane::logging {
namespace {

// The Z is literal text and holds true only because the sink asks for UTC. The marks %^ and %$
// enclose the level and set the range that gets the colour.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

spdlog::level::level_enum toSpdlog(Level level) {
    switch (level) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
        case Level::off:
            break;
    }
    return spdlog::level::off;
}

// Level has no counterpart to critical, so that colour is reached only by records logged through
// spdlog itself.
std::string_view colourFor(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "\033[37m";
        case spdlog::level::debug:
            return "\033[36m";
        case spdlog::level::info:
            return "\033[32m";
        case spdlog::level::warn:
            return "\033[33m\033[1m";
        case spdlog::level::err:
            return "\033[31m\033[1m";
        case spdlog::level::critical:
            return "\033[1m\033[41m";
        default:
            return "";
    }
}

// Formats each record once and writes it with or without the level's colour.
// The tap always sees the plain line, so tests can compare text.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LineSink(bool colour, Writer writer) : colour_(colour), writer_(std::move(writer)) {
        set_formatter_(std::make_unique<spdlog::pattern_formatter>(
            kPattern, spdlog::pattern_time_type::utc, std::string("\n")));
    }

    // Takes the mutex that is held during sink_it_, so once this returns the old tap is no longer
    // running. Calling it from a writer or a tap would deadlock.
    void setTap(Writer tap) {
        std::lock_guard<std::mutex> lock(mutex_);
        tap_ = std::move(tap);
    }

protected:
    // The base class calls this with mutex_ held, so lines from different threads do not mix, and
    // neither the writer nor the tap may log to this output. Both get views into local buffers and
    // must copy what they want to keep.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const std::string_view line(buf.data(), buf.size());
        // The colour range is filled in by format(), so it can be read only after that call.
        if (colour_ && msg.color_range_end > msg.color_range_start) {
            std::string coloured;
            coloured.reserve(line.size() + 16);
            coloured.append(line.substr(0, msg.color_range_start));
            coloured.append(colourFor(msg.level));
            coloured.append(
                line.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
            coloured.append("\033[m");
            coloured.append(line.substr(msg.color_range_end));
            writer_(coloured);
        } else {
            writer_(line);
        }
        if (tap_)
            tap_(line);
    }
    void flush_() override {}

private:
    const bool colour_;
    Writer writer_;
    Writer tap_;
};

// An empty value is quoted so that it shows as "" after the '='. A backslash alone asks for no
// quotes: C:\logs stays as it is, while C:\my logs is quoted and its backslash doubled.
bool needsQuotes(std::string_view value) {
    if (value.empty())
        return true;
    for (char c : value) {
        if (c == ' ' || c == '\t' || c == '"' || c == '=' || c == '\n')
            return true;
    }
    return false;
}

std::string withFields(std::string_view message, Fields fields) {
    std::string text(message);
    for (const auto& field : fields) {
        text += ' ';
        text += field.key;
        text += '=';
        if (!needsQuotes(field.value)) {
            text += field.value;
            continue;
        }
        text += '"';
        for (char c : field.value) {
            if (c == '"' || c == '\\')
                text += '\\';
            // A newline in a value becomes a space, which keeps the field on the record's one
            // line.
            text += c == '\n' ? ' ' : c;
        }
        text += '"';
    }
    return text;
}

std::atomic<Output*> g_installed{nullptr};

}  // namespace

struct Output::Impl {
    Settings settings;
    std::shared_ptr<LineSink> sink;
};

Output::Output(Settings settings, Writer writer) : impl_(std::make_unique<Impl>()) {
    impl_->sink = std::make_shared<LineSink>(settings.colour, std::move(writer));
    impl_->settings = std::move(settings);
}

Output::~Output() = default;

bool Output::enabled(std::string_view target, Level level) const {
    return impl_->settings.filter.enabled(target, level);
}

void Output::write(std::string_view target, Level level, std::string_view message, Fields fields) {
    if (!enabled(target, level))
        return;
    // The record below holds only views, so this string must live until log() returns.
    const std::string text = withFields(message, fields);
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                 toSpdlog(level), spdlog::string_view_t(text.data(), text.size()));
    impl_->sink->log(msg);
}

void Output::setTap(Writer extra) {
    impl_->sink->setTap(std::move(extra));
}

Settings settingsFromEnvironment() {
    Settings settings;
    const char* noColor = std::getenv("NO_COLOR");
    settings.colour = noColor == nullptr || noColor[0] == '\0';
    std::vector<std::string> notes;
    if (const char* filter = std::getenv("TERVANE_LOG"))
        settings.filter = Filter::parse(filter, notes);
    // Goes to standard error because main reads the settings before a logger is installed.
    for (const auto& note : notes)
        std::fprintf(stderr, "TERVANE_LOG: %s\n", note.c_str());
    return settings;
}

Writer standardOutput() {
    return [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
}

void install(Settings settings, Writer writer) {
    // Libraries that log through spdlog's default logger land in the same
    // output, under the target "spdlog", filtered like any other target.
    const Level spdlogThreshold = settings.filter.thresholdFor("spdlog");
    auto* fresh = new Output(std::move(settings), std::move(writer));
    Output* expected = nullptr;
    // One caller alone can replace the null pointer. Another deletes its own Output and throws
    // before it touches spdlog's default logger. The release order makes the finished Output
    // visible to the acquire load in output().
    if (!g_installed.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        throw std::logic_error("a process-wide logger is already installed");
    }
    auto bridge = std::make_shared<spdlog::logger>("spdlog", fresh->impl_->sink);
    // Records from this logger go straight to the sink and skip the filter check in Output::write,
    // so the logger needs the threshold itself. It was read before settings was moved away.
    bridge->set_level(toSpdlog(spdlogThreshold));
    spdlog::set_default_logger(std::move(bridge));
}

// Looked up at each call, so Logger objects built before install() switch to the installed output
// by themselves. A tap does not: one set earlier stays on the fallback and gets no later lines.
Output& output() {
    if (Output* installed = g_installed.load(std::memory_order_acquire))
        return *installed;
    // Leaked on purpose: threads may log while the process exits.
    static Output* fallback = new Output(Settings{}, standardOutput());
    return *fallback;
}

}  // namespace tervane::logging

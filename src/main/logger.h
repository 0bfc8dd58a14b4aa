// The program's structured logger: one line per record on standard output,
// "<UTC time to the microsecond> <level> <target>: <message> key=value ...".
//
// Targets are logger names such as "ui::guitar_multi::firmware". The filter
// comes from TERVANE_LOG (see log_filter.h), colour is on unless NO_COLOR is
// set to a non-empty value. Safe to use from any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "log_filter.h"

namespace tervane::logging {

struct Settings {
    bool colour = false;
    Filter filter;
};

// Reads NO_COLOR and TERVANE_LOG. Each invalid directive is reported on
// standard error and skipped.
Settings settingsFromEnvironment();

// Receives each finished line, newline included.
using Writer = std::function<void(std::string_view line)>;

// Writes to standard output and flushes each line, so nothing is lost when
// the process ends abruptly (the program never joins its threads).
Writer standardOutput();

struct Field {
    std::string_view key;
    std::string value;
};
using Fields = std::initializer_list<Field>;

// Installs the process-wide output; records written through spdlog's own
// default logger go to it too. Throws std::logic_error when one is already
// installed. Until then, errors go to standard output without colour.
void install(Settings settings, Writer writer = standardOutput());

// A filter, a format and a destination. The process-wide one is installed by
// install(); tests make their own.
class Output {
public:
    Output(Settings settings, Writer writer);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    bool enabled(std::string_view target, Level level) const;
    void write(std::string_view target, Level level, std::string_view message, Fields fields = {});

    // Also hands every record that passes the filter, without colour, to
    // `extra` (for tests that read log lines). Pass nullptr to stop.
    void setTap(Writer extra);

private:
    friend void install(Settings settings, Writer writer);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide output (the fallback one before install()).
Output& output();

// A handle for one target; cheap to copy, holds no state of its own.
class Logger {
public:
    explicit Logger(std::string target) : target_(std::move(target)) {}

    void error(std::string_view message, Fields fields = {}) const {
        output().write(target_, Level::error, message, fields);
    }
    void warn(std::string_view message, Fields fields = {}) const {
        output().write(target_, Level::warn, message, fields);
    }
    void info(std::string_view message, Fields fields = {}) const {
        output().write(target_, Level::info, message, fields);
    }
    void debug(std::string_view message, Fields fields = {}) const {
        output().write(target_, Level::debug, message, fields);
    }
    const std::string& target() const { return target_; }

private:
    std::string target_;
};

}  // namespace tervane::logging

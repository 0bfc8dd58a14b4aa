// Collects the lines the process-wide logger writes, while in scope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logger.h"

namespace tervane::test {

class LogLines {
public:
    // The tap keeps a pointer to this object. The mutex member rules out copying and moving, so
    // that pointer stays good until the destructor clears the tap.
    LogLines() {
        logging::output().setTap([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogLines() { logging::output().setTap(nullptr); }

    // Lines whose message (after "target: ") starts with prefix.
    std::vector<std::string> messagesStartingWith(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> found;
        for (const auto& line : lines_) {
            // Takes the first colon followed by a space. The colons in the time and in
            // "ui::commands" have none, so "error ui::commands: Update failed" splits after the
            // target. A line without such a colon is left out.
            const auto colon = line.find(": ");
            if (colon == std::string::npos)
                continue;
            std::string message = line.substr(colon + 2);
            if (!message.empty() && message.back() == '\n')
                message.pop_back();
            if (message.rfind(prefix, 0) == 0)
                found.push_back(message);
        }
        return found;
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tervane::test

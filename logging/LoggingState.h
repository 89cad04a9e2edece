#pragma once
// Process-wide logging values that every log call reads.

#include <string>
#include <vector>

namespace holvex::logging {

/// One log channel named by the logging configuration, with the level its lines are written at.
struct LogChannel {
    int level = 6;
    std::string name;

    bool operator==(const LogChannel& other) const { return level == other.level && name == other.name; }
};

/// Written once by the logging set-up before other threads start, read without a lock afterwards.
struct LoggingState {
    /// Logger of the plain and exception forms: "Default" until the program names its own.
    std::string defaultLoggerName = "Default";
    /// Channels whose lines are written; empty until the set-up fills it.
    std::vector<LogChannel> channels;
};

LoggingState& loggingState();

} // namespace holvex::logging

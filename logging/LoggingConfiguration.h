#pragma once
// The logging settings a program passes to its logging set-up.

#include "logging/LoggingState.h"

#include <vector>

namespace holvex::logging {

struct LoggingConfiguration {
    /// Channels whose lines are written, each at its own level.
    std::vector<LogChannel> channels;
    /// Level of the program's own logger (a Poco priority); clamped to 1..8 when applied.
    int level = 6;
    /// How many rotated log files stay on disk.
    int maxLogFiles = 5;
    /// Size in megabytes at which the log file is rotated.
    int maxLogFileSize = 5;
    /// 0: no console output; 2: the standard error stream; any other value: the standard log stream.
    int consoleMode = 1;
    /// Each configured channel writes to a file of its own instead of the main log file.
    bool splitLogs = false;
};

} // namespace holvex::logging

#pragma once
// The launcher's logging set-up: its log folder and log file names.

#include "logging/LoggingConfiguration.h"

#include <chrono>
#include <string>

namespace orv::launcher {

/// The launcher's logger name.
inline constexpr const char* launcherLoggerName = "orv-launcher";

/// Sets logging up with the log folder "logs" in the launcher's data folder.
void initialiseLogging(const std::string& loggerName, const std::string& logFileName,
                       const holvex::logging::LoggingConfiguration& configuration);

/// "ORVlauncher.log"; while another launcher instance runs, "ORVlauncher-<seconds since 1970>.log",
/// so that two instances never write one file.
std::string launcherLogFileName(bool otherInstanceRunning,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace orv::launcher

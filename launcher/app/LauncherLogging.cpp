/*
 * Points the shared logging set-up at the launcher's own log folder and picks a log file name that
 * depends on whether another launcher is running.
 */
#include "launcher/app/LauncherLogging.h"

#include "foundation/files/Path.h"
#include "installation/LauncherFolders.h"
#include "diagnostics/LoggingSetup.h"

#include <fmt/format.h>

namespace orv::launcher {

void initialiseLogging(const std::string& loggerName, const std::string& logFileName,
                       const holvex::logging::LoggingConfiguration& configuration)
{
    const holvex::file_system::Path logDirectory =
        holvex::file_system::Path(logsDirectory().toStdString());
    holvex::logging::initialiseLogging(loggerName, logFileName, configuration, logDirectory);
}

std::string launcherLogFileName(bool otherInstanceRunning, std::chrono::system_clock::time_point now)
{
    if (!otherInstanceRunning) {
        return "ORVlauncher.log";
    }
    // The cast drops fractions of a second: a clock at 1700000000.9 seconds gives
    // "ORVlauncher-1700000000.log".
    return fmt::format("ORVlauncher-{}.log",
                       std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

} // namespace orv::launcher

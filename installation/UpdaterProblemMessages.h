#pragma once
// The older problem messages about updater runs: an updater that could not be started, and a
// program whose start needed elevation. Each goes through the problem-message sender, which
// throttles it per type (one every 600 seconds) and attaches the tail of each named log file (a
// relative name is taken in the desktop client's logs folder).

#include <cstddef>
#include <string>
#include <vector>

namespace holvex::problem_reports {

class ProblemMessageSender;

/// The most "HolvexUpdater*.log" files a "Launching-Updater-Failed" message attaches.
inline constexpr std::size_t maxUpdaterLogAttachments = 10;

/// The log files attached to "Launching-Updater-Failed": the "HolvexUpdater*.log" files (not links)
/// of the desktop client's logs folder, the maxUpdaterLogAttachments last written of them when there
/// are more (a folder gathers one per run), in name order, then "HolvexClient.log", "HolvexClientService.log",
/// "ClientServiceInstallation.log", "HolvexInitialization.log" and "vs2015-redist-x64.log".
std::vector<std::string> launchingUpdaterFailedAttachments();

/// "Launching-Updater-Failed": "failureReason" is the reason's name, the message the description.
void sendLaunchingUpdaterFailed(ProblemMessageSender& sender, const std::string& message,
                                const std::string& failureReason);

/// "Process-Require-Elevation-Failure" with "executable", "arguments" and "workingDir", described
/// as "executable: ...\narguments: ...\nworkingDir: ..."; attaches the service's log and
/// "ClientServiceInstallation.log".
void sendProcessRequireElevationFailure(ProblemMessageSender& sender, const std::string& executable,
                                        const std::string& arguments, const std::string& workingDir);

/// "Unexpected-Elevation-Required" with "filename", "command" and "arguments", described as
/// "filename: ...\ncommand: ...\narguments: ..."; attaches the service's log.
void sendUnexpectedElevationRequired(ProblemMessageSender& sender, const std::string& filename,
                                     const std::string& command, const std::string& arguments);

} // namespace holvex::problem_reports

#pragma once
// How one updater run starts another: through the launcher that can also start elevated and
// de-elevated runs, plainly for a detached copy, and the check that a downloaded copy runs at all.

#include "foundation/CmdlineOptions.h"
#include "platform/ProcessLaunching.h"

#include <chrono>
#include <functional>
#include <string>

namespace holvex::updater_shared {

/// Starts a process for a start request and answers what was started; throws ProcessError (or
/// another std::exception) when it cannot.
using ProcessStarter = std::function<process_launching::LaunchedInfo(const process_launching::StartInfo&)>;

/// The start of <folder>/<fileName> in the folder with the options as its arguments (one per
/// option), accepting only exit code 0. A run that is not waited for is brought to the front.
process_launching::StartInfo updaterStartInfo(const std::string& folder, const std::string& fileName,
                                              const commandline::CmdlineOptions& options,
                                              process_launching::ElevationMode elevationMode, bool waitForExit);

/// The starter of follow-up updater runs (Ready's Move or Rollback, the DisplayError run), made anew
/// for each start.
process_launching::LaunchedInfo launchUpdaterRun(const process_launching::StartInfo& startInfo);

/// A plain start with the caller's own rights.
process_launching::LaunchedInfo launchPlainly(const process_launching::StartInfo& startInfo);

/// Brings the process's windows to the front; false when it has none or they cannot be raised.
bool bringWindowsToForeground(process_launching::Pid pid);

} // namespace holvex::updater_shared

namespace holvex::updater_metadata {

/// How long the "verify" run of a copy may take before it is ended and the copy fails its check.
inline constexpr std::chrono::milliseconds verifyLimit{std::chrono::seconds(60)};

/// Whether <folder>/<fileName> runs the "verify" option with exit code 0 within the limit (a run
/// that takes longer is ended). A failure is logged and reported as a launching-updater-failed
/// problem report.
bool verifyUpdaterWithin(const std::string& folder, const std::string& fileName, std::chrono::milliseconds limit);
/// As above within verifyLimit.
bool verifyUpdater(const std::string& folder, const std::string& fileName);

} // namespace holvex::updater_metadata

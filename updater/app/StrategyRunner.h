#pragma once
// Runs the one strategy that an updater run was started for: dispatches it to the component
// manager or to the Ready strategy, resets the update state after a finished update (under the
// updater's lock, taken again: when another updater took it once the work ended, the state is
// that updater's and stays; after a Prefetch run, which hands the update to the copy it started,
// never), starts a DisplayError run after a failure, and answers the return code that becomes the
// exit code.

#include "foundation/CmdlineOptions.h"
#include "foundation/ReturnCode.h"
#include "updater/app/ComponentManagerInterface.h"
#include "updater/app/ProgressVisualization.h"
#include "updater/app/StrategyResolution.h"
#include "updater/app/UpdaterInstance.h"
#include "updater/app/UpdaterLaunching.h"
#include "updater/shared/UpdaterConfiguration.h"

#include <functional>
#include <string>

namespace holvex::updater_shared {

/// What the runner asks of the process: how it starts follow-up runs, whether it is elevated,
/// whether environment.ini lets updates run (enabled when empty), and the updater's single-instance
/// guard (the process's when null).
struct RunnerEnvironment {
    ProcessStarter starter = launchUpdaterRun;
    std::function<bool()> isElevated;
    std::function<bool()> updatesEnabled;
    orv::instance::UpdaterInstance* instance = nullptr;
};

/// The process's own: the follow-up launcher and this process's elevation.
RunnerEnvironment defaultRunnerEnvironment();

fundamentals::ReturnCode runUpdateStrategy(const IUpdaterConfiguration& configuration,
                                           ComponentManagerInterface& componentManager,
                                           IProgressVisualization& visualization,
                                           const commandline::CmdlineOptions& options,
                                           const std::string& componentName, const std::string& dataFolder,
                                           const std::string& executableName,
                                           const RunnerEnvironment& environment = defaultRunnerEnvironment());

/// BackgroundNormal and BackgroundPrefetch: the strategy's code, logged; never a DisplayError run.
fundamentals::ReturnCode runBackgroundStrategy(const IUpdaterConfiguration& configuration,
                                               ComponentManagerInterface& componentManager,
                                               IProgressVisualization& visualization,
                                               const RunnerEnvironment& environment = defaultRunnerEnvironment());

/// The resolved strategy's work on the component manager. When the OS layer refused a path through
/// a link meanwhile (in an elevated run: updater/install/LinkPolicy.h), -31 ("Privilege
/// de-elevation is needed."), whatever the work answered or threw: a link was put on the way after
/// the run's own looks, nothing went through it, and the update waits for a run with the user's own
/// rights.
fundamentals::ReturnCode performStrategy(const IUpdaterConfiguration& configuration,
                                         ComponentManagerInterface& componentManager,
                                         IProgressVisualization& visualization,
                                         const RunnerEnvironment& environment = defaultRunnerEnvironment());

/// Starts <dataFolder>/<executableName> de-elevated with the options and the DisplayError strategy,
/// without waiting for it; a failure is only logged.
void relaunchWithDisplayError(const commandline::CmdlineOptions& options, const std::string& dataFolder,
                              const std::string& executableName, const ProcessStarter& starter = launchUpdaterRun);

} // namespace holvex::updater_shared

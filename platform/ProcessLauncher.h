#pragma once
// Starts one child process at a time from a StartInfo, with the elevation it asks for, optionally
// waits for it to end, judges its exit code against the request's success range and reports the
// outcome through signals and its result.
//
// Signals: processLaunched once per started process, before any waiting; then at most one of
// processTerminated (an accepted exit code) or processFailed (any exception out of a launch, a
// rejected exit code included), all emitted from the launching thread.

#include "foundation/Optional.h"
#include "platform/ProcessLauncherImplementation.h"
#include "platform/ProcessLaunching.h"

#include <QObject>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace holvex::process_launching {

class ProcessLauncher : public QObject {
    Q_OBJECT

public:
    /// A launcher with this system's implementation.
    ProcessLauncher();
    /// A launcher with another implementation (derived launchers, tests).
    explicit ProcessLauncher(std::unique_ptr<ProcessLauncherImplementationInterface> implementation);
    ~ProcessLauncher() override;

    ProcessLauncher(const ProcessLauncher&) = delete;
    ProcessLauncher& operator=(const ProcessLauncher&) = delete;

protected:
    /// The launch step for the current request (derived launchers override launch and call it).
    virtual LaunchedInfo launchProcess(bool requiresElevation);

public:
    /// Runs one launch in the calling thread (blocking while it waits for the process) and answers
    /// its result; throws ProcessError (or the logic error of an unknown elevation mode) after
    /// processFailed.
    virtual LaunchedInfo launch(const StartInfo& startInfo);

    /// Ends the current process (one that a launch still waits for). May be called from another
    /// thread while a launch waits.
    void kill();

signals:
    void processLaunched(holvex::process_launching::LaunchedInfo launchedInfo);
    void processTerminated(holvex::process_launching::LaunchedInfo launchedInfo);
    void processFailed(holvex::process_launching::StartInfo startInfo);

protected:
    ProcessLauncherImplementationInterface& implementation() { return *implementation_; }
    /// A copy of the request being launched, or nothing between launches.
    std::optional<StartInfo> currentRequest() const;
    /// Makes the request the one launchProcess starts (derived launchers that override launch).
    void setCurrentRequest(std::optional<StartInfo> request);

private:
    // The request is read by kill from another thread while a launch runs.
    mutable std::mutex requestMutex_;
    std::optional<StartInfo> currentRequest_;
    std::unique_ptr<ProcessLauncherImplementationInterface> implementation_;
};

} // namespace holvex::process_launching

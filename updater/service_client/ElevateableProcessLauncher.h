#pragma once
// A process launcher that starts a process unchanged, elevated (first through a privileged helper,
// the ProcessElevator, then through the consent prompt) or de-elevated (from an elevated or SYSTEM
// process into the desktop user's rights). A program that refuses to start without elevation is
// started again through the helper, and reported.
#include "oslayer/Handles.h"
#include "platform/ProcessLauncher.h"
#include "updater/service_client/ProcessElevator.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace holvex::problem_reports {
class ProblemMessageSender;
}

namespace holvex::operating_system {

/// Makes a new elevator for one operation.
using ProcessElevatorFactory = std::function<std::unique_ptr<ProcessElevator>()>;

/// What the launcher asks of this process; each part defaults to the real answer.
struct ProcessLauncherSurroundings {
    /// Whether this process runs elevated (isCurrentProcessElevated).
    std::function<bool()> currentProcessElevated;
    /// Whether this process runs as SYSTEM (isRunBySystem, asked once per process).
    std::function<bool()> runBySystem;
    /// The sender of the elevation problem messages (the process-wide one).
    std::function<problem_reports::ProblemMessageSender&()> messageSender;
};

namespace internals {

class ElevateableProcessLauncherImpl : public process_launching::ProcessLauncherImplementationInterface {
public:
    ElevateableProcessLauncherImpl(ProcessElevatorFactory elevatorFactory, ProcessLauncherSurroundings surroundings);
    ~ElevateableProcessLauncherImpl() override;

    bool requiresElevation(process_launching::ElevationMode elevationMode, const std::string& command) override;
    void launch(const std::string& command, const process_launching::ProcessArguments& arguments,
                const std::string& workingDirectory, process_launching::ElevationMode elevationMode,
                bool bringToForeground, process_launching::Pid& pid, bool& elevated, bool waitForExit) override;
    void launchElevated(const std::string& command, const process_launching::ProcessArguments& arguments,
                        const std::string& workingDirectory, bool waitForWindow, process_launching::Pid& pid,
                        bool waitForExit, bool allowSystemImpersonation) override;
    std::int32_t waitForExit(process_launching::ElevationMode elevationMode, bool elevated) override;
    void kill(bool useElevator) override;
    void stop(bool flag) override;
    void resetProcessId() override;

    /// The id of the process started last (0 when none).
    process_launching::Pid currentProcessId() const noexcept { return process_launching::Pid(processId_.load()); }

private:
    void launchDeelevated(const std::string& command, const process_launching::ProcessArguments& arguments,
                          const std::string& workingDirectory, process_launching::Pid& pid);
    /// Records a started process as the current one unless a stop was requested; false when stopped.
    /// `process`, when given, is a handle on it, which tells its creation time even once it ended.
    bool adopt(process_launching::Pid pid, oslayer::Handle process = oslayer::NULL_HANDLE);
    /// Makes the process the current one, with its creation time: read through `process` when
    /// given, else through a handle opened by its id (unknown when it cannot be).
    void note(process_launching::Pid pid, oslayer::Handle process = oslayer::NULL_HANDLE);
    /// Whether the process of the handle is the current one (a process given its id after it
    /// ended is not); true when the current one's creation time is unknown.
    bool isCurrentProcess(oslayer::Handle process) const;
    /// Whether the id now names a process other than the current one (false when that is unknown).
    bool idNamesAnotherProcess(process_launching::Pid pid) const;
    problem_reports::ProblemMessageSender& messageSender();

    std::atomic<std::uint32_t> processId_{0};
    /// When the current process was created (0: unknown; endedBeforeKnown: it had ended before it
    /// could be asked, so no process that has its id now is it), so that its id is not taken for
    /// another's.
    std::atomic<std::uint64_t> processCreation_{0};
    static constexpr std::uint64_t endedBeforeKnown = ~std::uint64_t{0};
    std::mutex mutex_;
    std::atomic<bool> stopRequested_{false};
    bool stopFlag_ = false;
    ProcessElevatorFactory elevatorFactory_;
    ProcessLauncherSurroundings surroundings_;
};

} // namespace internals

class ElevateableProcessLauncher : public process_launching::ProcessLauncher {
    Q_OBJECT

public:
    explicit ElevateableProcessLauncher(ProcessElevatorFactory elevatorFactory,
                                        ProcessLauncherSurroundings surroundings = {});

    /// Starts as the base launcher does; when an elevated start fails, starts once more without
    /// elevation before processFailed.
    process_launching::LaunchedInfo launch(const process_launching::StartInfo& startInfo) override;

private:
    ProcessElevatorFactory elevatorFactory_;
};

/// The command in double quotes as oslayer::quoteProgram writes it (not sensitive), followed by the
/// arguments.
process_launching::ProcessArguments withQuotedCommand(const std::string& command,
                                                      const process_launching::ProcessArguments& arguments);

/// The arguments as one command line: each quoted once where it needs it, joined by single blanks.
std::string joinCommandLine(const process_launching::ProcessArguments& arguments);

/// Starts the program with the desktop shell's token from the whole command line; the new
/// process's id. ProcessError naming the failed step.
process_launching::Pid launchWithDesktopShellToken(const std::string& command, const std::string& commandLine,
                                                   const std::string& workingDirectory);

/// Raises the first top-level window of the process; false when it has none.
bool bringProcessWindowsToForeground(process_launching::Pid pid);

} // namespace holvex::operating_system

#pragma once
// Keeps a program current by running its updater in the background: a timer of its own fires every
// check interval; each firing that may start a run starts the updater in the BackgroundPrefetch
// strategy and, when that run succeeds, the prefetched copy in the BackgroundNormal strategy, whose
// exit code becomes one of the scheduler's signals. The copy was downloaded into a folder the user
// can write to, so it starts only when its code signature is the running program's signer's and
// covers its bytes; otherwise the check fails. At most one run is in progress.
//
// Threads: the prefetch run is started and waited for on the timer's thread; the normal run on a
// worker thread of the scheduler, so the main thread never waits for an updater. The process
// launcher's signals reach the slots on the scheduler's (main) thread. The check times and the
// current strategy are guarded by one mutex.

#include "foundation/CmdlineOptions.h"
#include "foundation/Optional.h"
#include "foundation/windows/SleepController.h"
#include "foundation/time/Timer.h"
#include "installation/UpdateStrategy.h"
#include "launcher/configuration/LauncherSettings.h"
#include "platform/ProcessLauncher.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace holvex::updater_metadata {

/// What the scheduler runs, from where and how often.
class UpdaterParameters {
public:
    UpdaterParameters(std::string componentName, std::string executableName);
    virtual ~UpdaterParameters();

    /// Seconds between two checks.
    virtual std::int64_t checkInterval() const = 0;
    /// Seconds before the first firing when a check is already due.
    virtual std::int64_t immediateCheckDelay() const = 0;
    /// Least seconds between two "update available" notifications; a last one that lies in the
    /// future (a clock set back) counts as none.
    virtual std::int64_t runInterval() const = 0;
    /// Writes the updater's options and start description of one run.
    virtual void fillLaunchValues(commandline::CmdlineOptions& options, process_launching::StartInfo& startInfo,
                                  UpdateStrategy strategy) const = 0;
    /// The folder that holds the prefetched updater's component folder.
    virtual std::string prefetchFolder() const = 0;

    /// The component folder of the prefetched updater under the prefetch folder.
    const std::string componentName;
    const std::string executableName;
};

/// Whether an updater run in progress is left running when the scheduler is destroyed.
struct ContinueExecutionUponDeath {
    explicit constexpr ContinueExecutionUponDeath(bool value) noexcept : value(value) {}
    bool value;
};

using SystemTimePoint = orv::launcher::TickTimePoint;

/// Why a program file must not be started; empty when it may be.
using ProgramCheck = std::function<std::string(const std::string& program)>;

/// The check of an updater copy that was downloaded: empty when the file is a regular file signed
/// by the publisher of the reference program (the running program when empty), that is with a
/// certificate of the same whole subject (every RDN), whatever its serial number and key (a renewed
/// certificate passes), and its signature passes the layer's trust check (oslayer/security/CodeSigning.h:
/// it covers the file's current bytes, chains to the code-signing trust root with the code-signing
/// usages, and was made while the certificate was valid: at a trusted timestamp's time, or else at
/// the machine's clock); otherwise why not, for a log line. The check is platform/ProgramSignature.h's
/// SamePublisher rule, whose header sets it beside the updater's.
std::string programSignatureProblem(const std::string& program, const std::string& referenceProgram = {});

/// What the scheduler reads from the system; tests replace them.
struct UpdateSchedulerSystem {
    /// The system clock.
    std::function<SystemTimePoint()> now;
    /// Whether any network connection is known.
    std::function<bool()> networkAdapterAvailable;
    /// The steady clock of the timer; must outlive the scheduler.
    const fundamentals::SimpleClock* timerClock = nullptr;
    /// The check of the prefetched updater copy before the BackgroundNormal run starts it.
    ProgramCheck prefetchedUpdaterProblem;

    /// The real system clock, adapter check, steady clock and signature check.
    static UpdateSchedulerSystem real();
};

/// The delay of the first firing: the immediate delay when no check was done within one interval
/// (or the last check lies in the future), otherwise the rest of the interval.
std::chrono::seconds firstCheckDelay(SystemTimePoint now, SystemTimePoint lastCheck, std::int64_t checkInterval,
                                     std::int64_t immediateCheckDelay);

/// Runs an emission; an exception of a receiver is logged at fatal level under the guard's name.
void emitGuarded(const std::string& guardName, const std::function<void()>& emission) noexcept;

class UpdateScheduler : public QObject {
    Q_OBJECT

public:
    /// Builds the scheduler; its timer starts with start(). `updatesEnabled` must not be empty
    /// (throws std::invalid_argument).
    UpdateScheduler(std::unique_ptr<UpdaterParameters> parameters,
                    std::unique_ptr<process_launching::ProcessLauncher> processLauncher, SystemTimePoint lastCheck,
                    scheduling::SleepController& sleepController, ContinueExecutionUponDeath continueExecutionUponDeath,
                    std::function<bool()> updatesEnabled, UpdateSchedulerSystem system = UpdateSchedulerSystem::real());
    /// Ends the updater run unless told to leave it running; waits for the scheduler's threads.
    ~UpdateScheduler() override;

    /// Starts the timer (once; later calls do nothing): the first firing comes after the delay
    /// firstCheckDelay gives for the time of the call. A program that may have to hand over to
    /// another instance calls it once it runs alone, so two of them never run the updater at once.
    void start();

    /// Starts no further run and waits, for at most `bound`, until the run in progress has ended.
    /// Answers whether none is in progress; when one still is, the scheduler must be left alive
    /// (its threads still use it) and the run left to end on its own.
    bool finish(std::chrono::milliseconds bound);

    UpdateScheduler(const UpdateScheduler&) = delete;
    UpdateScheduler& operator=(const UpdateScheduler&) = delete;

    /// Decides whether a run may start and, if so, starts and waits for it. Called by the timer with
    /// BackgroundPrefetch and after a successful prefetch run with BackgroundNormal. A last check
    /// that lies in the future (a clock set back, an edited file) counts as no check at all.
    void launchUpdater(UpdateStrategy strategy);

    SystemTimePoint lastCheck() const;
    fundamentals::Optional<UpdateStrategy> currentStrategy() const;
    bool isRunning() const noexcept { return running_; }
    const UpdaterParameters& parameters() const noexcept { return *parameters_; }

signals:
    void aboutToCheck();
    void updateCheckStarted();
    void updateChecked();
    void updateAvailable();
    void noUpdateAvailable();
    void updateCheckFailed();

public slots:
    void handleProcessLaunched(holvex::process_launching::LaunchedInfo launchedInfo);
    void handleProcessTerminated(holvex::process_launching::LaunchedInfo launchedInfo);
    void handleProcessFailed(holvex::process_launching::StartInfo startInfo);
    void sleep();
    void wake(std::chrono::seconds sleepTime);

private:
    void onTimerFired();
    /// launchUpdater's work; answers whether this call claimed the run (it may have failed since).
    bool claimAndLaunch(UpdateStrategy strategy);
    /// Ends a run that failed before its process was started: frees the scheduler and emits
    /// updateCheckFailed.
    void abandonRun();
    void handleNormalRunEnd(std::int8_t returnCode);
    /// Starts the BackgroundNormal run on the worker thread.
    void startNormalRun();
    std::string nextCheckText() const;

    std::unique_ptr<UpdaterParameters> parameters_;
    std::unique_ptr<process_launching::ProcessLauncher> processLauncher_;
    const UpdateSchedulerSystem system_;
    const ContinueExecutionUponDeath continueExecutionUponDeath_;
    const std::function<bool()> updatesEnabled_;
    std::atomic<bool> running_{false};
    std::atomic<bool> shuttingDown_{false};
    // Threads inside the process launcher's launch, waiting for an updater process.
    std::atomic<int> launchesInProgress_{0};
    mutable std::mutex mutex_; // guards the fields below and the worker thread
    fundamentals::Optional<UpdateStrategy> currentStrategy_;
    SystemTimePoint lastCheck_;
    SystemTimePoint lastNotification_{};
    std::thread normalRun_;
    std::unique_ptr<scheduling::Timer<>> timer_;
};

} // namespace holvex::updater_metadata

/*
 * Runs an updater in the background on a timer, in two steps. A firing launches the prefetch run
 * on the timer's thread; its end is handled on the scheduler's own thread, and exit code 0 starts
 * the normal run from the prefetched copy on a separate thread. The normal run's exit code then
 * decides which signal tells the outcome. running_ and currentStrategy_ together form the claim
 * that keeps two runs from overlapping, with running_ alone marking the hand-over between the
 * steps. finish() or the destructor raises shuttingDown_, after which no further run is started.
 */
#include "launcher/app/update/UpdateScheduler.h"

#include "foundation/ReturnCode.h"
#include "foundation/ScopedAction.h"
#include "foundation/time/Waiting.h"
#include "installation/LaunchingUpdaterFailedReport.h"
#include "installation/UpdateFailureReason.h"
#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "online/NetworkAdapter.h"
#include "platform/ProgramSignature.h"

#include <Poco/Exception.h>

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace holvex::updater_metadata {

namespace {

using process_launching::LaunchedInfo;
using process_launching::ProcessError;
using process_launching::StartInfo;
using process_launching::SuccessRange;

const char* const shuttingDownMessage = "The system is shutting down. Skipping updater launch.";

// The time points count ticks of 100 nanoseconds, ten million to the second. The division cuts
// toward zero: 25,000,000 ticks give 2, and a clock set back by half a second gives 0, not a
// negative number.
std::int64_t wholeSecondsBetween(SystemTimePoint later, SystemTimePoint earlier)
{
    return (later - earlier).count() / 10'000'000;
}

const char* trueOrFalse(bool value)
{
    return value ? "true" : "false";
}

// The width of ten includes the "0x", so code 5 reads "error 0x00000005".
std::string errorText(oslayer::ErrorCode code)
{
    return fmt::format("error {:#010x}", code);
}

} // namespace

std::string programSignatureProblem(const std::string& program, const std::string& referenceProgram)
{
    // The copy lies in a folder the user can write to: only a file that the maker signed, with its
    // bytes unchanged since, is started from there, and never through a link.
    std::error_code error;
    // symlink_status looks at the link itself, not at its target, so a link to a genuine program
    // is refused too. A missing file or a folder ends here as well, without an exception.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(program, error))) {
        return "it is no regular file";
    }
    using code_signing::SignatureVerdict;
    const code_signing::SignatureCheck check =
        code_signing::checkProgramSignature(program, referenceProgram, code_signing::SignerRule::SamePublisher);
    // An empty text means that the program may start. Each other verdict gives half a sentence,
    // which the callers put after "is not started: ".
    switch (check.verdict) {
    case SignatureVerdict::Passed: return {};
    case SignatureVerdict::ReferenceUnknown: return "the running program's file is unknown";
    case SignatureVerdict::ReferenceUnreadable:
        return "the running program's signature cannot be read (" + errorText(check.referenceError) + ")";
    case SignatureVerdict::ProgramUnreadable:
        return "it has no readable signature (" + errorText(check.programError) + ")";
    case SignatureVerdict::SubjectDiffers:
        return "it is signed by '" + check.program.distinguishedName + "', not by '" + check.reference.distinguishedName
               + "'";
    case SignatureVerdict::SerialNumberSizeDiffers: // compared under the other rule only
    case SignatureVerdict::SerialNumberDiffers: return "it is signed with another certificate";
    case SignatureVerdict::NotTrusted: return "its signature does not verify (" + errorText(check.trustError) + ")";
    }
    // Reached only by a verdict that the switch does not name. It still returns a problem, so a
    // verdict added later refuses the start until it gets its own case.
    return "its signature was not checked";
}

UpdaterParameters::UpdaterParameters(std::string componentName, std::string executableName)
    : componentName(std::move(componentName)), executableName(std::move(executableName))
{
}

UpdaterParameters::~UpdaterParameters() = default;

UpdateSchedulerSystem UpdateSchedulerSystem::real()
{
    UpdateSchedulerSystem system;
    // The wall clock measures the gaps between checks and may jump either way, hence the tests for
    // negative gaps below. The timer and the deadline in finish() use the steady clock instead.
    system.now = [] { return std::chrono::time_point_cast<orv::launcher::Ticks>(std::chrono::system_clock::now()); };
    system.networkAdapterAvailable = [] { return connectivity::isNetworkAdapterAvailable(); };
    system.timerClock = &fundamentals::steadyClock();
    system.prefetchedUpdaterProblem = [](const std::string& program) { return programSignatureProblem(program); };
    return system;
}

// With an interval of 3600 and an immediate delay of 1, a last check 1000 seconds ago gives 2600
// seconds, and one 3600 or more seconds ago gives 1. A last check that lies in the future, after
// the clock was set back, also gives 1, so it cannot put off the check for long.
std::chrono::seconds firstCheckDelay(SystemTimePoint now, SystemTimePoint lastCheck, std::int64_t checkInterval,
                                     std::int64_t immediateCheckDelay)
{
    const std::int64_t elapsed = wholeSecondsBetween(now, lastCheck);
    if (elapsed < 0 || elapsed >= checkInterval) {
        return std::chrono::seconds(immediateCheckDelay);
    }
    return std::chrono::seconds(checkInterval - elapsed);
}

// Slots connected directly run inside the emission, on threads where an escaping exception would
// end the process. Everything is caught and logged here, and the caller goes on with its own state
// changes. Poco's exceptions derive from std::exception, so their handler has to come first; it
// logs name and message apart because their what() gives only the name.
void emitGuarded(const std::string& guardName, const std::function<void()>& emission) noexcept
{
    try {
        emission();
    } catch (const Poco::Exception& error) {
        logging::logFatal("Error in wrapper '{}': {} ({})", guardName, logging::outsideText(error.name()),
                          logging::outsideText(error.message()));
    } catch (const std::exception& error) {
        logging::logFatal("Error in wrapper '{}': {}", guardName, logging::outsideText(error.what()));
    } catch (...) {
        logging::logFatal("Unknown error thrown in wrapper '{}'!", guardName);
    }
}

UpdateScheduler::UpdateScheduler(std::unique_ptr<UpdaterParameters> parameters,
                                 std::unique_ptr<process_launching::ProcessLauncher> processLauncher,
                                 SystemTimePoint lastCheck, scheduling::SleepController& sleepController,
                                 ContinueExecutionUponDeath continueExecutionUponDeath,
                                 std::function<bool()> updatesEnabled, UpdateSchedulerSystem system)
    : parameters_(std::move(parameters)),
      processLauncher_(std::move(processLauncher)),
      system_(std::move(system)),
      continueExecutionUponDeath_(continueExecutionUponDeath),
      updatesEnabled_(std::move(updatesEnabled)),
      lastCheck_(lastCheck)
{
    // The members are tested, not the arguments, which have been moved from by now. Later code
    // uses them without testing them again.
    if (!parameters_ || !processLauncher_ || !updatesEnabled_ || !system_.now || !system_.networkAdapterAvailable
        || system_.timerClock == nullptr || !system_.prefetchedUpdaterProblem) {
        throw std::invalid_argument("The update scheduler needs its parameters, launcher, clocks and functions.");
    }
    // Queued connections copy their arguments by registered type; without the registration Qt
    // cannot queue the call and the handler would not run.
    qRegisterMetaType<process_launching::LaunchedInfo>();
    qRegisterMetaType<process_launching::StartInfo>();
    qRegisterMetaType<std::chrono::seconds>();

    using process_launching::ProcessLauncher;
    // The launcher is called on the timer's thread and on the normal run's thread. Queuing brings
    // the handlers to the scheduler's own thread, where they run one after another and need its
    // event loop.
    connect(processLauncher_.get(), &ProcessLauncher::processLaunched, this, &UpdateScheduler::handleProcessLaunched,
            Qt::QueuedConnection);
    connect(processLauncher_.get(), &ProcessLauncher::processTerminated, this,
            &UpdateScheduler::handleProcessTerminated, Qt::QueuedConnection);
    connect(processLauncher_.get(), &ProcessLauncher::processFailed, this, &UpdateScheduler::handleProcessFailed,
            Qt::QueuedConnection);
    connect(&sleepController, &scheduling::SleepController::sleep, this, &UpdateScheduler::sleep,
            Qt::QueuedConnection);
    connect(&sleepController, &scheduling::SleepController::wake, this, &UpdateScheduler::wake, Qt::QueuedConnection);
}

void UpdateScheduler::start()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // A second start is ignored while the timer exists, and so is one after finish(), since
    // nothing lowers the flag again.
    if (timer_ || shuttingDown_) {
        return;
    }
    const std::int64_t interval = parameters_->checkInterval();
    // lastCheck_ is read directly because the mutex is already held: lastCheck() would lock it a
    // second time and hang.
    const auto delay = firstCheckDelay(system_.now(), lastCheck_, interval, parameters_->immediateCheckDelay());
    logging::logInformation("Self-update check delay is {} seconds, check interval is {} seconds.", delay.count(),
                            interval);
    // The firing takes the mutex only after the timer is stored: the first one may come at once.
    timer_ = std::make_unique<scheduling::Timer<>>("System Self-update Check", std::chrono::seconds(interval),
                                                   [this] { onTimerFired(); }, delay, *system_.timerClock);
}

bool UpdateScheduler::finish(std::chrono::milliseconds bound)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        shuttingDown_ = true;
    }
    // The count is tested before the deadline, so even a bound of zero answers true when no launch
    // is in progress. Otherwise it is looked at about every 20 milliseconds, and the wait can pass
    // the bound by about that much.
    const auto deadline = system_.timerClock->now() + bound;
    // The updater processes themselves, not the run's bookkeeping: the end of a run is handled on
    // the main thread, whose event loop has ended by now.
    while (launchesInProgress_ > 0) {
        if (system_.timerClock->now() >= deadline) {
            const auto strategy = currentStrategy();
            logging::logWarning("The updater is still running the '{}' strategy; it is left to finish on its own.",
                                strategy ? toString(*strategy) : std::string("not-set"));
            return false;
        }
        fundamentals::sleepOnSteadyClock(std::chrono::milliseconds(20));
    }
    return true;
}

UpdateScheduler::~UpdateScheduler()
{
    {
        // Raised first, so that a firing or normal run that gets going during the destruction
        // stops before it launches anything.
        const std::lock_guard<std::mutex> lock(mutex_);
        shuttingDown_ = true;
    }
    disconnect();
    // From here on the launcher's signals no longer reach this object, including those caused by
    // the kill below.
    processLauncher_->disconnect(this);
    if (!continueExecutionUponDeath_.value) {
        try {
            processLauncher_->kill();
        } catch (const std::exception& error) {
            logging::logError("Failed killing updater process. {}", logging::outsideText(error.what()));
        }
    }
    // Both waits end when the run in progress ends: a run left alive keeps going after the launcher.
    std::unique_ptr<scheduling::Timer<>> timer;
    {
        // The timer is taken out under the mutex but stopped without it: a firing in progress
        // needs the mutex itself, and stopping with it held could wait forever.
        const std::lock_guard<std::mutex> lock(mutex_);
        timer = std::move(timer_);
    }
    if (timer) {
        timer->stop();
    }
    std::thread normalRun;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        normalRun = std::move(normalRun_);
    }
    // Destroying a thread that was not joined would end the process. The join is done without the
    // mutex because the worker takes it to claim or release the run.
    if (normalRun.joinable()) {
        normalRun.join();
    }
}

SystemTimePoint UpdateScheduler::lastCheck() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return lastCheck_;
}

fundamentals::Optional<UpdateStrategy> UpdateScheduler::currentStrategy() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return currentStrategy_;
}

// Runs on the timer's thread. The signal comes before the claim is tried, so it is emitted also
// for firings that end up launching nothing; slots connected directly have finished before the
// updater starts.
void UpdateScheduler::onTimerFired()
{
    emitGuarded("UpdateManager: about to check", [this] { emit aboutToCheck(); });
    launchUpdater(UpdateStrategy::BackgroundPrefetch);
}

void UpdateScheduler::launchUpdater(UpdateStrategy strategy)
{
    static_cast<void>(claimAndLaunch(strategy));
}

// Answers whether the run was claimed, not whether the updater succeeded: a launch that fails
// after the claim still gives true, because the failure path has released the claim itself.
// startNormalRun relies on this, as it has to release the prefetch run's claim only when the
// answer is false.
bool UpdateScheduler::claimAndLaunch(UpdateStrategy strategy)
{
    if (shuttingDown_) {
        logging::logInformation(shuttingDownMessage);
        return false;
    }
    const std::int64_t interval = parameters_->checkInterval();
    const std::int64_t sinceLastCheck = wholeSecondsBetween(system_.now(), lastCheck());
    // With an interval of 3600, a check 1800 seconds ago stops the launch, while a negative gap
    // after the clock was set back does not. The normal run passes right after its prefetch run
    // because lastCheck_ moves only when a normal run has ended.
    if (sinceLastCheck >= 0 && sinceLastCheck < interval) {
        logging::logInformation("Skipping updater launch since it's been less than {} hours.", interval / 3600);
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Both parts are needed: running_ without a strategy means that a prefetch run has ended
        // and its claim waits for the normal run, which must get through. This first look only
        // spares the questions below; the one made together with the claim decides.
        if (running_ && currentStrategy_) {
            logging::logWarning("The updater is already running '{}' strategy. Skipping updater launch.",
                                *currentStrategy_);
            return false;
        }
    }
    // Called without the mutex, as the function comes from outside and may take locks of its own.
    if (!updatesEnabled_()) {
        logging::logInformation("The environment has updates disabled; halting update launch.");
        return false;
    }
    if (!system_.networkAdapterAvailable()) {
        logging::logInformation("No Internet access detected; halting update launch.");
        return false;
    }

    {
        // Claiming the run and recording its strategy is one step, so two callers cannot both pass.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (running_ && currentStrategy_) {
            logging::logWarning("The updater is already running '{}' strategy. Skipping updater launch.",
                                *currentStrategy_);
            return false;
        }
        running_ = true;
        currentStrategy_ = strategy;
    }
    // From the launch on, the process launcher reports a failure itself (processFailed).
    bool launching = false;
    try {
        commandline::CmdlineOptions options({});
        StartInfo startInfo;
        parameters_->fillLaunchValues(options, startInfo, strategy);
        // Exit codes above zero count as success too, so the updater's answers, such as 1 for an
        // update found, arrive as a normal end and not as a failed process.
        startInfo.successRange = SuccessRange::Zero | SuccessRange::GreaterThanZero;
        options.setSilent();
        // The normal run starts the copy that the prefetch run fetched, so folder and command from
        // fillLaunchValues are replaced. The prefetch run keeps them.
        if (strategy == UpdateStrategy::BackgroundNormal) {
            const std::string folder = parameters_->prefetchFolder() + "/" + parameters_->componentName;
            startInfo.initialDirectory = folder;
            startInfo.command = folder + "/" + parameters_->executableName;
        }
        startInfo.arguments = process_launching::toProcessArguments(options);

        if (shuttingDown_) {
            logging::logInformation(shuttingDownMessage);
            // The claim is left standing. That does no harm while shutting down, because no later
            // launch gets past the flag.
            return true;
        }
        // Only the prefetch run announces the start, so a check that goes through both runs is
        // announced once.
        if (strategy == UpdateStrategy::BackgroundPrefetch) {
            emitGuarded("UpdateManager: update check started", [this] { emit updateCheckStarted(); });
        }
        if (strategy == UpdateStrategy::BackgroundNormal) {
            // Checked right before the launch and on the same path. The exception goes to the
            // general handler below, which reports it and, as launching is still false, gives the
            // claim back.
            const std::string problem = system_.prefetchedUpdaterProblem(startInfo.command);
            if (!problem.empty()) {
                throw std::runtime_error("The prefetched updater '" + startInfo.command + "' is not started: " +
                                         problem + ".");
            }
        }
        ++launchesInProgress_;
        // The count goes down on each way out of the block: a return, an exception or the end of
        // the launch. finish() depends on this to see when the last updater is done.
        const fundamentals::ScopedAction launched("Updater launch ended", [this] { --launchesInProgress_; });
        // finish() raises the flag before it counts the launches, and a launch is counted before the
        // flag is read here: a quit that found none in progress has this one start nothing.
        if (shuttingDown_) {
            logging::logInformation(shuttingDownMessage);
            return true;
        }
        // Past this line a failure also arrives through handleProcessFailed, which releases the
        // claim and emits the signal. Abandoning the run here as well would announce the failure
        // twice.
        launching = true;
        processLauncher_->launch(startInfo);
    } catch (const ProcessError& error) {
        // The updater's own outcome (offline, no update to be had, ...): its exit code says it all,
        // and the stack of this thread would only cost its symbols.
        const std::string& message = error.message();
        logging::logError("Could not run updater immediately! {}", logging::outsideText(message));
        scheduleLaunchingUpdaterFailedReport(message, toString(updateFailureReasonOfExitCode(error.exitCode())));
        if (!launching) {
            abandonRun();
        }
    } catch (const std::exception& error) {
        logging::logError("Could not run updater! {}", logging::outsideText(error.what()));
        scheduleLaunchingUpdaterFailedReport(error.what(), toString(UpdateFailureReason::Unknown));
        if (!launching) {
            abandonRun();
        }
    }
    return true;
}

// For failures before the launch. The claim is released before the signal, and the signal is
// emitted without the mutex, so a slot connected directly can call lastCheck() or try a new launch
// without hanging.
void UpdateScheduler::abandonRun()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        currentStrategy_.reset();
        running_ = false;
    }
    emitGuarded("UpdateManager: launch failed", [this] { emit updateCheckFailed(); });
}

void UpdateScheduler::handleProcessLaunched(process_launching::LaunchedInfo launchedInfo)
{
    const auto strategy = currentStrategy();
    logging::logInformation("Launch update, {}, starting under PID {}, elevation is {}.",
                            strategy ? toString(*strategy) : std::string("not-set"), launchedInfo.pid,
                            trueOrFalse(launchedInfo.elevated));
}

void UpdateScheduler::handleProcessTerminated(process_launching::LaunchedInfo launchedInfo)
{
    logging::logInformation("Launch update completed under PID {}, elevation was {}, and exit code is {}.",
                            launchedInfo.pid, trueOrFalse(launchedInfo.elevated), launchedInfo.exitCode);
    if (shuttingDown_) {
        return;
    }
    fundamentals::Optional<UpdateStrategy> finished;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        finished = currentStrategy_;
        // Only the strategy is cleared while running_ stays true: this is the hand-over state,
        // which lets the normal run claim what the prefetch run held. Each path below has to clear
        // running_ or pass it on.
        currentStrategy_.reset();
    }
    // Only the low byte counts, read as a signed number: 3 stays 3, 255 becomes -1, and 137, a
    // process killed by signal 9, becomes -119.
    const auto lowByte = static_cast<std::int8_t>(launchedInfo.exitCode & 0xff);
    if (!fundamentals::isValidReturnCode(lowByte)) {
        // No answer of the updater (one killed by a signal ends with 128 and its number): the check
        // failed, and nothing more comes of it; the scheduler is free for the next firing.
        logging::logError("Unrecognized ReturnCode value: {}", static_cast<int>(lowByte));
        running_ = false;
        emitGuarded("UpdateManager: unrecognized return code", [this] { emit updateCheckFailed(); });
        return;
    }
    const int returnCode = lowByte;

    if (finished && *finished == UpdateStrategy::BackgroundPrefetch) {
        // Only 0 leads on to the normal run. running_ is left set for startNormalRun, which
        // answers for it from here on.
        if (returnCode == 0) {
            startNormalRun();
            return;
        }
        logging::logError("Unexpected return code from a background prefetch update, {}. Next check at {}.",
                          returnCode, nextCheckText());
        running_ = false;
        emitGuarded("UpdateManager: prefetch failed", [this] { emit updateCheckFailed(); });
        return;
    }
    if (finished && *finished == UpdateStrategy::BackgroundNormal) {
        handleNormalRunEnd(lowByte);
        return;
    }
    logging::logError("Unexpected strategy '{}' ran and returned with an exit code {}. Next check at {}.",
                      finished ? toString(*finished) : std::string("not-set"), returnCode, nextCheckText());
    running_ = false;
    emitGuarded("UpdateManager: unexpected strategy", [this] { emit updateCheckFailed(); });
}

void UpdateScheduler::handleNormalRunEnd(std::int8_t returnCode)
{
    const SystemTimePoint now = system_.now();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set before any signal, so that slots read the new time. Each normal run that ends with a
        // recognized code counts as a check, even one with an unexpected answer, and holds back
        // further launches for the interval.
        lastCheck_ = now;
    }
    emitGuarded("UpdateManager: update checked", [this] { emit updateChecked(); });
    // Codes 0 and 3 both mean that there is nothing to announce, 1 means that an update was found,
    // and other recognized codes count as a failed check.
    if (returnCode == 0 || returnCode == 3) {
        logging::logInformation("Self-update check completed and found no update, next check at {}.",
                                nextCheckText());
        emitGuarded("UpdateManager: no update available", [this] { emit noUpdateAvailable(); });
    } else if (returnCode == 1) {
        const std::int64_t runInterval = parameters_->runInterval();
        bool notify = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // One that lies ahead was made under a clock since set back: it holds no announcement back.
            const std::int64_t sinceNotification = wholeSecondsBetween(now, lastNotification_);
            // With a run interval of 21600, an update found 7200 seconds after the last
            // announcement is kept quiet and reported as no update, while one found after 21600
            // seconds is announced. The time moves only when something is announced, so quiet
            // checks do not push the next announcement back.
            notify = sinceNotification < 0 || sinceNotification >= runInterval;
            if (notify) {
                lastNotification_ = now;
            }
        }
        if (!notify) {
            logging::logInformation("Self-update check completed and found an update, won't notify since it has been "
                                    "less than {} hours since the last run.",
                                    runInterval / 3600);
            emitGuarded("UpdateManager: update available, no notification", [this] { emit noUpdateAvailable(); });
        } else {
            logging::logInformation("{} self-update check completed and found an update, next check at {}.", "Regular",
                                    nextCheckText());
            emitGuarded("UpdateManager: update available", [this] { emit updateAvailable(); });
        }
    } else {
        logging::logError("Unexpected return code from a background normal update, {}. Next check at {}.",
                          static_cast<int>(returnCode), nextCheckText());
        emitGuarded("UpdateManager: background normal failed", [this] { emit updateCheckFailed(); });
    }
    running_ = false;
}

// Called on the scheduler's thread when a prefetch run has ended well. The launch may block until
// the updater exits, so it gets a thread of its own and the event loop stays free.
void UpdateScheduler::startNormalRun()
{
    std::thread previous;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        previous = std::move(normalRun_);
    }
    // The previous normal run has ended: its end was handled before this prefetch run could start.
    if (previous.joinable()) {
        // Joined without the mutex, which the old worker may need for its last steps. It has to be
        // joined before the new one is stored, since assigning over a joinable thread ends the
        // process.
        previous.join();
    }
    // The prefetch run's claim is handed over: the scheduler stays running until the normal run has
    // ended, or has not started (shut down, updates disabled, no network, another run took over).
    std::thread worker;
    try {
        worker = std::thread([this] {
            if (!claimAndLaunch(UpdateStrategy::BackgroundNormal)) {
                const std::lock_guard<std::mutex> lock(mutex_);
                // A strategy set by now belongs to another run that claimed the scheduler in
                // between. Its running_ must stay set, so the claim is released only when there is
                // no strategy.
                if (!currentStrategy_) {
                    running_ = false;
                }
            }
        });
    } catch (const std::system_error& error) {
        // Run here, the normal run would hold this thread for the whole update: the check fails
        // and the next firing tries again.
        logging::logError("No thread can be started for the background normal update ({}). Next check at {}.",
                          error.what(), nextCheckText());
        running_ = false;
        emitGuarded("UpdateManager: normal run not started", [this] { emit updateCheckFailed(); });
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // The worker may have finished already. It stays joinable all the same, and the next normal
    // run or the destructor joins it.
    normalRun_ = std::move(worker);
}

void UpdateScheduler::handleProcessFailed(process_launching::StartInfo startInfo)
{
    // Read before the claim is cleared below; afterwards the log line could only say "not-set".
    const auto strategy = currentStrategy();
    logging::logError("Launched update strategy '{}' failed. Supplied launch values: {}",
                      strategy ? toString(*strategy) : std::string("not-set"),
                      logging::outsideText(process_launching::toString(startInfo)));
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Strategy and flag are cleared in one step: a failed launch ends the whole check, so
        // nothing is handed over, and the next firing can claim again.
        currentStrategy_.reset();
        running_ = false;
    }
    emitGuarded("UpdateManager: process failed", [this] { emit updateCheckFailed(); });
}

void UpdateScheduler::sleep()
{
    logging::logDebug("Sleep occurred. Stopping UpdateManager.");
}

void UpdateScheduler::wake(std::chrono::seconds sleepTime)
{
    logging::logDebug("Wake occurred after {}s. Restarting UpdateManager.", sleepTime.count());
}

// Takes the mutex, so it must not be called while that is held; the handlers above call it outside
// their locked blocks. Without a timer, as before start(), there is no time to name and the text
// is "the next start".
std::string UpdateScheduler::nextCheckText() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return timer_ ? fundamentals::toCTimeString(timer_->nextFiringTime()) : std::string("the next start");
}

} // namespace holvex::updater_metadata

#pragma once
// One pass of the store detections: every store's job on a thread of its own, the pass bounded by
// one deadline, and the outcome handed back on the asking object's thread. Another program's files
// and database decide how long a job takes (a huge list, a database that never answers), so the
// asking thread never waits for one, and a pass never waits past its deadline: a job still running
// then is left to finish on its own thread (it shares the ownership of its store) and is not started
// again before it has. The pass has no thread of its own: its last job, or a timer on the asking
// object's thread at the deadline, ends it.
//
// At the end of the process: the owner stops its jobs through their abort signal (PassReceiver::
// stop), and joinDetectionThreads waits, within a bound, until every job's thread has ended and is
// joined (its exit, Qt's per-thread clean-up included, done). Only then may the process run its
// exit, which destroys what Qt and the logging keep for all threads; a thread still running then (a
// read that another program holds) must not meet that exit: joinDetectionThreads answers false and
// the caller ends the process without it.

#include "foundation/AbortSignal.h"
#include "foundation/SupportedPlatform.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orv::launcher_application {

/// How long a detection pass waits for its stores.
inline constexpr std::chrono::milliseconds detectionDeadline{20000};
/// How long the end of the process waits for the detection threads, once stopped.
inline constexpr std::chrono::milliseconds detectionStopBound{3000};

/// Lets passes reach their owner only while it lives: the owner makes one, names itself, and
/// forgets itself in its destructor; a pass that ends later hands nothing over. It also holds the
/// abort signal that every job of the owner's passes is given.
class PassReceiver {
public:
    explicit PassReceiver(QObject* owner) : owner_(owner) {}
    /// Called by the owner's destructor, on the owner's thread; stops the jobs as stop does.
    void forget();
    /// Raises the jobs' abort signal (client shutdown): running jobs leave at their next check, and
    /// jobs of later passes at their first; nothing is handed over to the owner any more. Any thread.
    void stop();
    /// The signal the jobs are given.
    const holvex::fundamentals::AbortSignal& abortSignal() const noexcept { return abort_; }
    /// Runs `delivery` on the owner's thread, unless the owner is gone or stopped (then never).
    void deliver(std::function<void()> delivery);
    /// The same, `delay` from now (from a timer on the owner's thread, which goes with the owner).
    void deliverAfter(std::chrono::milliseconds delay, std::function<void()> delivery);

private:
    std::mutex mutex_;
    QObject* owner_;
    holvex::fundamentals::AbortSignal abort_;
};

/// One store's share of a pass: `work` must not throw and runs on a thread of its own, given the
/// receiver's abort signal; `busy` is the store's own flag, set while any pass runs its work. A job
/// `atHand` reads nothing and answers at once (GameDetector::readsNothing): it runs on the thread
/// that starts the pass, as no thread of its own would shorten the wait for it.
struct PassJob {
    holvex::fundamentals::SupportedPlatform platform;
    std::shared_ptr<std::atomic<bool>> busy;
    std::function<void(const holvex::fundamentals::AbortSignal& abort)> work;
    bool atHand = false;
};

/// Starts a pass: hands each job to a thread of its own (none waits behind another of the pass), then
/// runs each job at hand, and returns. Each job that ends before the deadline has `ready` (when
/// given) run on the receiver's owner's thread with its platform, as soon as it ends, so one slow
/// store holds back no other store's result. Once every job has ended or the deadline
/// has passed, `finished` runs there after every `ready` of the pass, with the platforms that were
/// left out: those still running at the deadline, those whose job was still running from an earlier
/// pass (not started again), and those for which no thread could be made (never run on the calling
/// thread). The jobs keep writing into whatever they share after that, never the receiver.
void startDetectionPass(const std::shared_ptr<PassReceiver>& receiver, std::vector<PassJob> jobs,
                        std::chrono::milliseconds deadline,
                        std::function<void(holvex::fundamentals::SupportedPlatform platform)> ready,
                        std::function<void(std::vector<holvex::fundamentals::SupportedPlatform> leftOut)> finished);

/// Threads kept ready for the passes of one owner while the object lives, one for each job its
/// passes run on a thread of its own: a job then starts on a thread that was made before its pass,
/// as the launcher makes its threads at its start, instead of one made while the asking thread
/// waits. A job finds a ready thread when one is free, and a thread made for it otherwise; a job's
/// thread waits for the next job afterwards while fewer threads are ready than the owners keep, and
/// ends otherwise. A thread that cannot be made now is made by the pass that needs it.
class ReadyDetectionThreads {
public:
    /// Also joins the threads that have ended since the last pass.
    explicit ReadyDetectionThreads(std::size_t count);
    /// Ends the ready threads beyond what the other owners keep, and joins them (they run no job).
    ~ReadyDetectionThreads();

    ReadyDetectionThreads(const ReadyDetectionThreads&) = delete;
    ReadyDetectionThreads& operator=(const ReadyDetectionThreads&) = delete;

private:
    std::size_t count_;
};

/// How many jobs of all passes are still running or about to start, late ones included.
std::size_t runningDetectionJobs();

/// Ends every detection thread, a ready one at once and one running a job once its job returns,
/// and waits up to `bound` until all have ended, and joins those that have. True when none is left;
/// false when one still runs (it stays detached). A later pass makes its threads again.
/// Not to be called from a pass's job.
bool joinDetectionThreads(std::chrono::milliseconds bound);

/// The text of the exception being handled, fit for one log line: a traced error's own message
/// (never its stack), what() of another standard exception, "Unknown error." for anything else,
/// with the escapes of outside text (such a text often quotes a file or a page). Call it inside a
/// catch block only.
std::string currentExceptionText();

} // namespace orv::launcher_application

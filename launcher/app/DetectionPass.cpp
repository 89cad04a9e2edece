#include "launcher/app/DetectionPass.h"

#include "foundation/TracedError.h"
#include "logging/OutsideText.h"

#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

namespace orv::launcher_application {

namespace {

using holvex::fundamentals::SupportedPlatform;

std::atomic<std::size_t> runningJobs{0};

/// The threads of the passes and their jobs, kept joinable until they are joined.
struct TrackedThread {
    std::thread thread;
    /// Set, under the registry's lock, once its body has returned and let go of what it held.
    bool returned = false;
};

struct ThreadRegistry {
    std::mutex mutex;
    std::condition_variable changed;
    std::list<TrackedThread> threads;
};

ThreadRegistry& threadRegistry()
{
    // Never destroyed: a thread that outlives the bound still reaches it while the process ends.
    static auto* registry = new ThreadRegistry;
    return *registry;
}

/// Takes the threads whose bodies have returned out of the registry (under its lock) and joins them.
void joinReturnedThreads()
{
    ThreadRegistry& registry = threadRegistry();
    std::list<TrackedThread> returned;
    {
        const std::lock_guard<std::mutex> lock(registry.mutex);
        for (auto entry = registry.threads.begin(); entry != registry.threads.end();) {
            const auto next = std::next(entry);
            if (entry->returned) {
                returned.splice(returned.end(), registry.threads, entry);
            }
            entry = next;
        }
    }
    for (TrackedThread& ended : returned) {
        ended.thread.join();
    }
}

/// Runs the body on a new tracked thread; std::system_error when no thread can be made.
void startTrackedThread(std::function<void()> body)
{
    joinReturnedThreads();
    ThreadRegistry& registry = threadRegistry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    registry.threads.emplace_back();
    const auto entry = std::prev(registry.threads.end());
    try {
        entry->thread = std::thread([entry, body = std::move(body)]() mutable {
            body();
            // What the body holds goes before the thread counts as returned.
            body = nullptr;
            ThreadRegistry& threads = threadRegistry();
            const std::lock_guard<std::mutex> ended(threads.mutex);
            entry->returned = true;
            threads.changed.notify_all();
        });
    } catch (...) {
        registry.threads.erase(entry);
        throw;
    }
}

/// What a pass and its jobs share: which jobs have not ended yet, and which have.
struct PassState {
    std::mutex mutex;
    std::vector<bool> done;
    std::size_t running = 0;
    /// Set while the pass starts its jobs: the pass cannot end before all are started.
    bool starting = true;
    /// Set once the pass has ended: a job that ends after that posts nothing.
    bool closed = false;
    /// The jobs started, by their place in the pass, and the platforms of those not started.
    std::vector<std::pair<std::size_t, SupportedPlatform>> started;
    std::vector<SupportedPlatform> notStarted;
    std::shared_ptr<PassReceiver> receiver;
    std::function<void(SupportedPlatform)> ready;
    std::function<void(std::vector<SupportedPlatform>)> finished;
};

/// Ends the pass: posts its end with the platforms left out. Called under the pass's lock, so a job's
/// result posted before comes before it, and none comes after.
void closePass(PassState& state)
{
    state.closed = true;
    std::vector<SupportedPlatform> leftOut = std::move(state.notStarted);
    for (const auto& [index, platform] : state.started) {
        if (!state.done[index]) {
            leftOut.push_back(platform);
        }
    }
    state.receiver->deliver([finished = state.finished, leftOut = std::move(leftOut)] { finished(leftOut); });
}

void runJob(const std::shared_ptr<PassState>& state, const std::shared_ptr<PassJob>& job, std::size_t index)
{
    job->work(state->receiver->abortSignal());
    // What the work holds (its store, with a database session) goes before the job counts as
    // ended: its owner may be gone and the process end as soon as no job runs.
    job->work = nullptr;
    job->busy->store(false);
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->done[index] = true;
        --state->running;
        if (!state->closed) {
            if (state->ready) {
                state->receiver->deliver([ready = state->ready, platform = job->platform] { ready(platform); });
            }
            if (state->running == 0 && !state->starting) {
                closePass(*state);
            }
        }
    }
    --runningJobs;
}

/// Starts the job on a thread of its own, or runs it here when it is at hand; false when no thread
/// can be made (the job is then left out, never run on the asking thread).
bool startJob(const std::shared_ptr<PassState>& state, PassJob& pending, std::size_t index)
{
    const SupportedPlatform platform = pending.platform;
    const bool atHand = pending.atHand;
    // The work moves to the job before the job can run: a copy the pass still held would keep the
    // store past the job's end. The pass keeps only the platform it reports.
    const auto job = std::make_shared<PassJob>(std::move(pending));
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        ++state->running;
        state->started.emplace_back(index, platform);
    }
    if (atHand) {
        runJob(state, job, index);
        return true;
    }
    try {
        startTrackedThread([state, job, index] { runJob(state, job, index); });
        return true;
    } catch (const std::system_error&) {
        job->work = nullptr;
        job->busy->store(false);
        const std::lock_guard<std::mutex> lock(state->mutex);
        --state->running;
        state->started.pop_back();
        state->notStarted.push_back(platform);
        return false;
    }
}

} // namespace

std::size_t runningDetectionJobs()
{
    return runningJobs.load();
}

bool joinDetectionThreads(std::chrono::milliseconds bound)
{
    ThreadRegistry& registry = threadRegistry();
    bool allReturned = false;
    {
        std::unique_lock<std::mutex> lock(registry.mutex);
        allReturned = registry.changed.wait_for(lock, bound, [&registry] {
            return std::all_of(registry.threads.begin(), registry.threads.end(),
                               [](const TrackedThread& tracked) { return tracked.returned; });
        });
    }
    joinReturnedThreads();
    return allReturned;
}

void PassReceiver::forget()
{
    stop();
    const std::lock_guard<std::mutex> lock(mutex_);
    owner_ = nullptr;
}

void PassReceiver::stop()
{
    abort_.abort(holvex::fundamentals::AbortReason::ClientShutdown);
}

void PassReceiver::deliver(std::function<void()> delivery)
{
    // Held while posting, so the owner cannot be destroyed in between; an event posted to it and
    // not yet handled goes with it.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != nullptr && !abort_.isAborted()) {
        QMetaObject::invokeMethod(owner_, std::move(delivery), Qt::QueuedConnection);
    }
}

void PassReceiver::deliverAfter(std::chrono::milliseconds delay, std::function<void()> delivery)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ == nullptr || abort_.isAborted()) {
        return;
    }
    // The timer runs on the owner's thread and goes with the owner. At the owner's own thread the
    // call is direct; it only starts the timer.
    QObject* const owner = owner_;
    QMetaObject::invokeMethod(
        owner,
        [owner, delay, delivery = std::move(delivery)]() mutable { QTimer::singleShot(delay, owner, std::move(delivery)); },
        Qt::AutoConnection);
}

void startDetectionPass(const std::shared_ptr<PassReceiver>& receiver, std::vector<PassJob> jobs,
                        std::chrono::milliseconds deadline, std::function<void(SupportedPlatform platform)> ready,
                        std::function<void(std::vector<SupportedPlatform> leftOut)> finished)
{
    const auto start = std::chrono::steady_clock::now();
    auto state = std::make_shared<PassState>();
    state->done.assign(jobs.size(), false);
    state->receiver = receiver;
    state->ready = std::move(ready);
    state->finished = std::move(finished);
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        ++runningJobs;
        if (jobs[index].busy->exchange(true)) {
            jobs[index].work = nullptr;
            --runningJobs;
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->notStarted.push_back(jobs[index].platform);
        } else if (!startJob(state, jobs[index], index)) {
            --runningJobs;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->starting = false;
        if (state->running == 0) {
            closePass(*state);
            return;
        }
    }
    // The deadline counts from the pass's start; the owner's thread ends the pass then, unless its
    // last job ended it before.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    receiver->deliverAfter(std::max(deadline - elapsed, std::chrono::milliseconds(0)), [state] {
        const std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->closed) {
            closePass(*state);
        }
    });
}

std::string currentExceptionText()
{
    try {
        throw;
    } catch (const std::exception& exception) {
        return holvex::logging::outsideText(holvex::error_handling::messageOf(exception));
    } catch (...) {
        return "Unknown error.";
    }
}

} // namespace orv::launcher_application

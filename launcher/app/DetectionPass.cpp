#include "launcher/app/DetectionPass.h"

#include "foundation/TracedError.h"
#include "logging/OutsideText.h"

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

/// What a pass and its jobs share: how many jobs have not ended yet, and which have.
struct PassState {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<bool> done;
    std::size_t running = 0;
    /// Set once the pass stops waiting: a job that ends after that posts nothing.
    bool closed = false;
    std::shared_ptr<PassReceiver> receiver;
    std::function<void(SupportedPlatform)> ready;
};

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
        // Posted under the pass's lock: the pass's end, posted after it closes, comes after.
        if (!state->closed && state->ready) {
            state->receiver->deliver([ready = state->ready, platform = job->platform] { ready(platform); });
        }
        state->ended.notify_all();
    }
    --runningJobs;
}

void runPass(const std::shared_ptr<PassReceiver>& receiver, std::vector<PassJob> jobs,
             std::chrono::milliseconds deadline, const std::function<void(SupportedPlatform)>& ready,
             const std::function<void(std::vector<SupportedPlatform>)>& finished)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    auto state = std::make_shared<PassState>();
    state->done.assign(jobs.size(), false);
    state->receiver = receiver;
    state->ready = ready;
    std::vector<SupportedPlatform> leftOut;
    std::vector<std::pair<std::size_t, SupportedPlatform>> started;
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        if (jobs[index].busy->exchange(true)) {
            leftOut.push_back(jobs[index].platform);
            jobs[index].work = nullptr;
            --runningJobs;
            continue;
        }
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            ++state->running;
        }
        started.emplace_back(index, jobs[index].platform);
        // The work moves to the job before the job can run: a copy the pass still held would keep
        // the store past the job's end, until this thread got round to dropping it. The pass
        // keeps only the platform it reports.
        const auto job = std::make_shared<PassJob>(std::move(jobs[index]));
        try {
            startTrackedThread([state, job, index] { runJob(state, job, index); });
        } catch (const std::system_error&) {
            // Out of threads: the job still runs, only not beside the others.
            runJob(state, job, index);
        }
    }
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->ended.wait_until(lock, end, [&state] { return state->running == 0; });
        state->closed = true;
        for (const auto& [index, platform] : started) {
            if (!state->done[index]) {
                leftOut.push_back(platform);
            }
        }
    }
    receiver->deliver([finished, leftOut = std::move(leftOut)] { finished(leftOut); });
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

void startDetectionPass(const std::shared_ptr<PassReceiver>& receiver, std::vector<PassJob> jobs,
                        std::chrono::milliseconds deadline, std::function<void(SupportedPlatform platform)> ready,
                        std::function<void(std::vector<SupportedPlatform> leftOut)> finished)
{
    std::vector<SupportedPlatform> platforms;
    for (const auto& job : jobs) {
        platforms.push_back(job.platform);
    }
    // Counted from here on: the pass starts them a moment later, on its own thread.
    runningJobs += jobs.size();
    try {
        startTrackedThread([receiver, jobs = std::move(jobs), deadline, ready = std::move(ready), finished]() mutable {
            runPass(receiver, std::move(jobs), deadline, ready, finished);
        });
    } catch (const std::system_error&) {
        // No thread for the pass: nothing is detected this time rather than the caller blocked.
        runningJobs -= platforms.size();
        receiver->deliver([finished, platforms] { finished(platforms); });
    }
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

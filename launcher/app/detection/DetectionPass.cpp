#include "launcher/app/detection/DetectionPass.h"

#include "foundation/TracedError.h"
#include "logging/OutsideText.h"

#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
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

/// A thread that runs the jobs of the passes one after another: a job's thread waits for the next
/// job while it is kept ready, and ends otherwise. Kept joinable until it is joined.
struct Worker {
    std::thread thread;
    /// The job handed to it and not yet taken up.
    std::function<void()> job;
    /// Set from the hand-over of a job until the job has let go of what it held.
    bool busy = false;
    /// Set when the thread is to end once it has no job, instead of waiting for one.
    bool ending = false;
    /// Set, under the registry's lock, once the thread's body has returned.
    bool returned = false;
    std::condition_variable woken;
};

struct ThreadRegistry {
    std::mutex mutex;
    std::condition_variable changed;
    std::list<Worker> workers;
    /// How many threads the owners keep ready (ReadyDetectionThreads).
    std::size_t kept = 0;
};

ThreadRegistry& threadRegistry()
{
    // Never destroyed: a thread that outlives the bound still reaches it while the process ends.
    static auto* registry = new ThreadRegistry;
    return *registry;
}

/// Whether the worker waits for a job that nobody has handed it yet. Under the registry's lock.
bool isReady(const Worker& worker)
{
    return !worker.busy && !worker.ending && !worker.returned;
}

std::size_t readyWorkers(const ThreadRegistry& registry)
{
    return static_cast<std::size_t>(std::count_if(registry.workers.begin(), registry.workers.end(), isReady));
}

/// Takes the threads whose bodies have returned out of the registry (under its lock) and joins them.
void joinReturnedThreads()
{
    ThreadRegistry& registry = threadRegistry();
    std::list<Worker> returned;
    {
        const std::lock_guard<std::mutex> lock(registry.mutex);
        for (auto entry = registry.workers.begin(); entry != registry.workers.end();) {
            const auto next = std::next(entry);
            if (entry->returned) {
                returned.splice(returned.end(), registry.workers, entry);
            }
            entry = next;
        }
    }
    for (Worker& ended : returned) {
        ended.thread.join();
    }
}

/// Sets up the calling thread's share of the allocator now. The C library gives a thread an area of
/// its own at its first allocation (a mapping made and trimmed); a thread made ahead of its jobs
/// makes it as it starts, not in its first job.
void setUpAllocator()
{
    void* volatile first = std::malloc(1);
    std::free(first);
}

/// The body of a worker: its jobs, one after another, until it ends.
void work(std::list<Worker>::iterator self)
{
    setUpAllocator();
    ThreadRegistry& registry = threadRegistry();
    std::unique_lock<std::mutex> lock(registry.mutex);
    for (;;) {
        self->woken.wait(lock, [&self] { return self->job || self->ending; });
        if (!self->job) {
            break;
        }
        std::function<void()> job = std::move(self->job);
        self->job = nullptr;
        lock.unlock();
        job();
        // What the job holds goes before the thread counts as free, or as returned.
        job = nullptr;
        lock.lock();
        self->busy = false;
        // Ready for another job only while the owners keep fewer threads ready than they asked for.
        if (readyWorkers(registry) > registry.kept) {
            self->ending = true;
        }
    }
    self->returned = true;
    registry.changed.notify_all();
}

/// Makes a worker, with the job when one is given, or ready. Under the registry's lock;
/// std::system_error when no thread can be made.
void makeWorker(ThreadRegistry& registry, std::function<void()> job)
{
    registry.workers.emplace_back();
    const auto entry = std::prev(registry.workers.end());
    entry->busy = static_cast<bool>(job);
    entry->job = std::move(job);
    try {
        entry->thread = std::thread([entry] { work(entry); });
    } catch (...) {
        registry.workers.erase(entry);
        throw;
    }
}

/// Hands each job to a thread of its own, all in one hold of the registry: a ready thread when one
/// is free, a new one otherwise. No job of the batch waits behind another of it, not even behind one
/// that ends before the last is handed over. The places of the jobs for which no thread could be
/// made.
std::vector<std::size_t> startTrackedThreads(std::vector<std::function<void()>> jobs)
{
    joinReturnedThreads();
    ThreadRegistry& registry = threadRegistry();
    std::vector<std::size_t> notStarted;
    const std::lock_guard<std::mutex> lock(registry.mutex);
    auto ready = registry.workers.begin();
    for (std::size_t place = 0; place < jobs.size(); ++place) {
        ready = std::find_if(ready, registry.workers.end(), isReady);
        if (ready != registry.workers.end()) {
            ready->busy = true;
            ready->job = std::move(jobs[place]);
            ready->woken.notify_one();
            continue;
        }
        try {
            makeWorker(registry, std::move(jobs[place]));
        } catch (const std::system_error&) {
            notStarted.push_back(place);
        }
    }
    return notStarted;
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

/// Counts the job as started in the pass, and takes its work: a copy the pass still held would keep
/// the store past the job's end. The pass keeps only the platform it reports.
std::shared_ptr<PassJob> takeJob(PassState& state, PassJob& pending, std::size_t index)
{
    const std::lock_guard<std::mutex> lock(state.mutex);
    ++state.running;
    state.started.emplace_back(index, pending.platform);
    return std::make_shared<PassJob>(std::move(pending));
}

/// Leaves out a taken job for which no thread could be made: it is never run on the asking thread.
void leaveOut(PassState& state, PassJob& job, std::size_t index)
{
    job.work = nullptr;
    job.busy->store(false);
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        --state.running;
        state.started.erase(std::find_if(state.started.begin(), state.started.end(),
                                         [index](const auto& started) { return started.first == index; }));
        state.notStarted.push_back(job.platform);
    }
    --runningJobs;
}

/// A job taken into the pass, with its place in it.
using TakenJob = std::pair<std::shared_ptr<PassJob>, std::size_t>;

/// Hands the jobs with something to read to threads of their own, then runs the jobs at hand here:
/// an answer at hand costs nothing, but would hold back the others' start.
void runTakenJobs(const std::shared_ptr<PassState>& state, const std::vector<TakenJob>& taken)
{
    std::vector<const TakenJob*> onThreads;
    std::vector<std::function<void()>> bodies;
    for (const TakenJob& entry : taken) {
        if (!entry.first->atHand) {
            onThreads.push_back(&entry);
            bodies.emplace_back([state, job = entry.first, index = entry.second] { runJob(state, job, index); });
        }
    }
    for (const std::size_t place : startTrackedThreads(std::move(bodies))) {
        leaveOut(*state, *onThreads[place]->first, onThreads[place]->second);
    }
    for (const auto& [job, index] : taken) {
        if (job->atHand) {
            runJob(state, job, index);
        }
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
        // Every thread ends: a ready one now, one with a job once its job has returned.
        for (Worker& worker : registry.workers) {
            worker.ending = true;
            worker.woken.notify_one();
        }
        allReturned = registry.changed.wait_for(lock, bound, [&registry] {
            return std::all_of(registry.workers.begin(), registry.workers.end(),
                               [](const Worker& worker) { return worker.returned; });
        });
    }
    joinReturnedThreads();
    return allReturned;
}

ReadyDetectionThreads::ReadyDetectionThreads(std::size_t count) : count_(count)
{
    // A thread that ended after its job (one beyond what the owners kept) is joined here at the
    // latest, should no pass come in between.
    joinReturnedThreads();
    ThreadRegistry& registry = threadRegistry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    registry.kept += count_;
    try {
        for (std::size_t ready = readyWorkers(registry); ready < registry.kept; ++ready) {
            makeWorker(registry, nullptr);
        }
    } catch (const std::system_error&) {
        // The passes make their threads when they start, as they would without this.
    }
}

ReadyDetectionThreads::~ReadyDetectionThreads()
{
    ThreadRegistry& registry = threadRegistry();
    {
        std::unique_lock<std::mutex> lock(registry.mutex);
        registry.kept -= count_;
        std::size_t ready = readyWorkers(registry);
        for (Worker& worker : registry.workers) {
            if (ready <= registry.kept) {
                break;
            }
            if (isReady(worker)) {
                worker.ending = true;
                worker.woken.notify_one();
                --ready;
            }
        }
        // A thread told to end without a job has nothing to finish: its end is waited for, so
        // that it is joined here and not left to a pass that may never come.
        registry.changed.wait(lock, [&registry] {
            return std::none_of(registry.workers.begin(), registry.workers.end(), [](const Worker& worker) {
                return worker.ending && !worker.busy && !worker.returned;
            });
        });
    }
    joinReturnedThreads();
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
    std::vector<TakenJob> taken;
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        ++runningJobs;
        if (jobs[index].busy->exchange(true)) {
            jobs[index].work = nullptr;
            --runningJobs;
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->notStarted.push_back(jobs[index].platform);
        } else {
            taken.emplace_back(takeJob(*state, jobs[index], index), index);
        }
    }
    runTakenJobs(state, taken);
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

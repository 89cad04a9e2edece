#pragma once
// Named threads that run a worker object or a plain function, and never let an exception escape
// the thread's body: whatever is thrown is logged with the thread's name and the thread ends
// quietly.

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace holvex::threads {

/// Work run on a worker thread; the base does nothing.
class Worker : public Poco::Runnable {
public:
    ~Worker() override;
    void run() override;
};

/// The worker that stands in when a wrapper runs a function instead.
Worker& defaultWorker();

using WorkerFunction = void (*)(void*);

/// Runs one function or worker and logs whatever escapes it (defined with the thread holder).
class WorkerWrapper;

/// A Poco thread with room for three runs over its life. The owner names the thread with setName
/// before starting it, stops the running function by its own means and joins the thread.
class WorkerThread {
public:
    static constexpr std::uint8_t maxStarts = 3;

    WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    /// Joins a thread still running: its runnables live here.
    ~WorkerThread();

    void setName(const std::string& name) { thread_.setName(name); }
    std::string getName() const { return thread_.getName(); }

    /// Runs function(argument) on the thread, under a wrapper named after the thread's current
    /// name. A previous run that has ended is joined first. Throws error_handling::TracedError
    /// when the three starts are used up or the previous run is still going.
    void startWorker(WorkerFunction function, void* argument);
    /// Runs the worker's run() the same way; the worker must outlive the run.
    void startWorker(Worker& worker);

    /// Waits for the latest run to end; does nothing when there is none to wait for.
    void join();

    /// How many of the three starts were used.
    std::uint8_t startCount() const noexcept { return count_; }
    /// Whether the latest run has ended, normally or through an exception; false before any start.
    bool isFinished() const noexcept;

private:
    void start(std::unique_ptr<WorkerWrapper> wrapper);

    Poco::Thread thread_;
    std::array<std::unique_ptr<WorkerWrapper>, maxStarts> wrappers_;
    std::uint8_t count_ = 0;
    bool joinPending_ = false;
};

/// The free form of WorkerThread::startWorker.
void startWorker(WorkerThread& holder, WorkerFunction function, void* argument);

} // namespace holvex::threads

/*
 * Runs a function or a worker object on a reusable thread. Both startWorker forms pack the work
 * into a wrapper and pass it to start(), which checks that a new run is allowed, joins the
 * previous one and launches the thread. The wrapper logs escaping exceptions and then raises an
 * atomic flag, through which the owner learns that the run has ended. The owner's bookkeeping has
 * no lock, so starts and joins must not run concurrently.
 */
#include "foundation/WorkerThreads.h"

#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"

#include <Poco/Exception.h>

#include <fmt/format.h>

#include <exception>

namespace holvex::threads {

Worker::~Worker() = default;

void Worker::run() {}

Worker& defaultWorker()
{
    // Shared by the function runs, whose wrappers need a worker to refer to but never call it.
    static Worker worker;
    return worker;
}

class WorkerWrapper : public Poco::Runnable {
public:
    WorkerWrapper(Worker& worker, WorkerFunction function, void* argument, std::string name)
        : worker_(worker), function_(function), argument_(argument), name_(std::move(name))
    {
    }

    void run() override
    {
        try {
            if (function_ != nullptr) {
                function_(argument_);
            } else {
                worker_.run();
            }
        } catch (const Poco::Exception& error) {
            // Must precede the std::exception handler, which would also catch Poco errors. Poco's
            // what() gives only the kind of error, so message() is logged too.
            logging::logCritical(error, "Error thrown in running worker wrapper '{}' -- {}; {}", name_,
                                 error.message(), error.what());
        } catch (const std::exception& error) {
            logging::logCritical("Error thrown in running worker wrapper '{}' -- {}", name_, error.what());
        } catch (...) {
            // Windows builds with MFC also catch its CException pointers here; MFC does not exist on
            // this host and nothing throws them, so they need no branch of their own.
            logging::logFatal("Unknown error thrown in running worker wrapper '{}'!", name_);
        }
        // Set after the handlers, so a run that ended in a logged exception counts as finished
        // too.
        finished_.store(true);
    }

    bool isFinished() const noexcept { return finished_.load(); }

private:
    Worker& worker_;
    const WorkerFunction function_;
    void* const argument_;
    std::atomic<bool> finished_{false}; // written by the thread, read by the owner
    const std::string name_;
};

WorkerThread::WorkerThread() = default;

WorkerThread::~WorkerThread()
{
    // The running wrapper is destroyed with this object, so the thread must be done with it.
    try {
        // Members are destroyed in reverse order of declaration, so wrappers_ goes before thread_;
        // waiting must happen here, while the wrapper still exists.
        join();
    } catch (const std::exception& error) {
        logging::logError("Failed joining the worker thread '{}': {}", thread_.getName(), error.what());
    }
}

void WorkerThread::startWorker(WorkerFunction function, void* argument)
{
    start(std::make_unique<WorkerWrapper>(defaultWorker(), function, argument, thread_.getName()));
}

void WorkerThread::startWorker(Worker& worker)
{
    start(std::make_unique<WorkerWrapper>(worker, nullptr, nullptr, thread_.getName()));
}

void WorkerThread::start(std::unique_ptr<WorkerWrapper> wrapper)
{
    if (count_ >= maxStarts) {
        throw error_handling::TracedError(fmt::format("The worker thread '{}' cannot be started more than {} times.",
                                                      thread_.getName(), maxStarts));
    }
    // Tested before join(), so a restart during a run fails at once instead of blocking.
    if (count_ > 0 && !wrappers_[count_ - 1]->isFinished()) {
        throw error_handling::TracedError(
            fmt::format("The worker thread '{}' is still running and cannot be started again.", thread_.getName()));
    }
    // The flag only says that the work is over; the Poco thread must still be joined before it can
    // start again.
    join();
    WorkerWrapper& started = *wrapper;
    // Stored before the launch because the thread uses the wrapper by reference.
    wrappers_[count_] = std::move(wrapper);
    thread_.start(started);
    // Reached only if the launch did not throw; a failed launch uses up no start, and the next
    // attempt replaces the wrapper in the same slot.
    joinPending_ = true;
    ++count_;
}

void WorkerThread::join()
{
    if (joinPending_) {
        thread_.join();
        // Lets a later restart or the destructor skip a thread that was already joined.
        joinPending_ = false;
    }
}

bool WorkerThread::isFinished() const noexcept
{
    return count_ > 0 && wrappers_[count_ - 1]->isFinished();
}

void startWorker(WorkerThread& holder, WorkerFunction function, void* argument)
{
    holder.startWorker(function, argument);
}

} // namespace holvex::threads

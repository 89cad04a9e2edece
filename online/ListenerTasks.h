#pragma once
// The threads that tell listeners the outcomes of their requests, off the request threads. A task
// goes to an idle thread or, when none is idle, to a thread started for it, so no task ever waits
// behind another (a listener may block on a request of its own); a thread idle for a while ends.
// So a client whose requests finish one after another keeps one thread for all its listeners.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace holvex::http::internals {

class ListenerTasks {
public:
    /// How long a thread waits for a task before it ends.
    static constexpr std::chrono::seconds idleLimit{10};

    ListenerTasks() = default;
    /// Runs every task handed over, then joins the threads.
    ~ListenerTasks();
    ListenerTasks(const ListenerTasks&) = delete;
    ListenerTasks& operator=(const ListenerTasks&) = delete;

    /// Hands the task to an idle thread or to a new one (joining first the threads that ended).
    /// False, with the task not taken, when no thread is idle and none could start (`why` then says
    /// why). What the task throws ends only the task; the caller wraps it to log that.
    bool run(std::function<void()> task, std::string& why);

    /// Joins the threads that ended.
    void release();

    /// The tasks handed over that have not finished.
    std::size_t pending() const;

private:
    void loop();
    /// Moves the threads that ended into `ended`, to be joined; called with mutex_ held.
    void takeEnded(std::list<std::thread>& ended);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_; // guarded by mutex_
    std::size_t idle_ = 0;                    // threads waiting for a task; guarded by mutex_
    std::size_t pending_ = 0;                 // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::list<std::thread> threads_;          // guarded by mutex_
    std::vector<std::thread::id> ended_;      // guarded by mutex_
};

} // namespace holvex::http::internals

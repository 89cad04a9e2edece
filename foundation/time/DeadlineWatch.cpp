#include "foundation/time/DeadlineWatch.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

namespace holvex::scheduling {

/// The one thread that keeps every watch: it sleeps until the earliest end, fires the watches that
/// are due and sleeps again. Never destroyed: a watch may end while the process exits.
class DeadlineWatcher {
public:
    using Clock = std::chrono::steady_clock;

    static DeadlineWatcher& instance()
    {
        static DeadlineWatcher* const watcher = new DeadlineWatcher;
        return *watcher;
    }

    void add(DeadlineWatch& watch)
    {
        std::unique_lock lock(mutex_);
        if (!started_) {
            // Throws when no thread can start; the next watch tries again.
            std::thread(&DeadlineWatcher::run, this).detach();
            started_ = true;
        }
        watches_.emplace(watch.end_, &watch);
        // The watcher wakes by itself at the end it sleeps until (a watch removed meanwhile
        // included): only an earlier end must wake it. Requests one after another each add a later
        // end, and wake nobody.
        if (watch.end_ < sleepsUntil_) {
            changed_.notify_one();
        }
    }

    /// Once this returns, the watcher neither fires the watch nor holds it.
    void remove(DeadlineWatch& watch)
    {
        std::unique_lock lock(mutex_);
        for (auto [entry, end] = watches_.equal_range(watch.end_); entry != end; ++entry) {
            if (entry->second == &watch) {
                watches_.erase(entry);
                break;
            }
        }
        fired_.wait(lock, [&] { return firing_ != &watch; });
    }

private:
    DeadlineWatcher() = default;

    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (watches_.empty()) {
                sleepsUntil_ = Clock::time_point::max();
                changed_.wait(lock);
                sleepsUntil_ = Clock::time_point::min();
                continue;
            }
            const auto earliest = watches_.begin();
            if (Clock::now() < earliest->first) {
                sleepsUntil_ = earliest->first;
                changed_.wait_until(lock, earliest->first);
                sleepsUntil_ = Clock::time_point::min();
                continue;
            }
            DeadlineWatch* const due = earliest->second;
            watches_.erase(earliest);
            // The watch's owner waits in remove() until this is cleared, so it lives meanwhile.
            firing_ = due;
            lock.unlock();
            due->fire();
            lock.lock();
            firing_ = nullptr;
            fired_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable fired_;
    bool started_ = false;                                             // guarded by mutex_
    /// The end the watcher sleeps until; the earliest time point while it is awake, so that no
    /// watch then wakes it (it looks at every watch before it sleeps again). Guarded by mutex_.
    Clock::time_point sleepsUntil_ = Clock::time_point::min();
    std::multimap<std::chrono::steady_clock::time_point, DeadlineWatch*> watches_; // guarded by mutex_
    DeadlineWatch* firing_ = nullptr;                                  // guarded by mutex_
};

DeadlineWatch::DeadlineWatch(Duration deadline) : deadline_(deadline), end_(std::chrono::steady_clock::now() + deadline)
{
    DeadlineWatcher::instance().add(*this);
}

DeadlineWatch::~DeadlineWatch()
{
    DeadlineWatcher::instance().remove(*this);
}

void DeadlineWatch::setAction(std::function<void()> action)
{
    const std::lock_guard lock(mutex_);
    action_ = std::move(action);
    if (expired_ && action_) {
        action_();
    }
}

bool DeadlineWatch::expired() const
{
    const std::lock_guard lock(mutex_);
    return expired_ || std::chrono::steady_clock::now() >= end_;
}

DeadlineWatch::Duration DeadlineWatch::remaining() const
{
    return end_ - std::chrono::steady_clock::now();
}

void DeadlineWatch::fire()
{
    const std::lock_guard lock(mutex_);
    expired_ = true;
    if (action_) {
        action_();
    }
}

} // namespace holvex::scheduling

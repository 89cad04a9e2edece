/*
 * Waits on a thread of its own until a fixed end time, then runs the stored action, unless
 * destruction wakes it first.
 */
#include "foundation/DeadlineWatch.h"

#include <utility>

namespace holvex::scheduling {

// thread_ is declared last, so the mutex, the flags and end_ are ready before run() uses them.
DeadlineWatch::DeadlineWatch(Duration deadline)
    : deadline_(deadline), end_(std::chrono::steady_clock::now() + deadline), thread_([this] { run(); })
{
}

DeadlineWatch::~DeadlineWatch()
{
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void DeadlineWatch::setAction(std::function<void()> action)
{
    const std::lock_guard lock(mutex_);
    action_ = std::move(action);
    // expired_ changes under this same lock, so an action is taken either here or by run(), not by
    // both.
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

void DeadlineWatch::run()
{
    std::unique_lock lock(mutex_);
    if (changed_.wait_until(lock, end_, [this] { return done_; })) {
        return;
    }
    expired_ = true;
    if (action_) {
        action_();
    }
}

} // namespace holvex::scheduling

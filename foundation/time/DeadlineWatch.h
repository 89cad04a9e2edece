#pragma once
// An action taken once a deadline has passed, from a thread that is not the caller's: what breaks
// the connection of an exchange that must not outlast its deadline, however steadily its peer
// trickles bytes. Every watch of the process is kept by one watcher thread, started with the first
// watch and kept for the process's life, so that an exchange costs no thread of its own.

#include <chrono>
#include <functional>
#include <mutex>

namespace holvex::scheduling {

class DeadlineWatch {
public:
    using Duration = std::chrono::steady_clock::duration;

    /// Starts counting at once. Throws std::system_error when the watcher thread is not running yet
    /// and cannot start (a later watch tries again).
    explicit DeadlineWatch(Duration deadline);
    /// Stops the watch; an action running meanwhile is finished first.
    ~DeadlineWatch();
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    /// The action to take at the deadline, replacing an earlier one (empty: none); taken at once,
    /// on the calling thread, when the deadline has passed already. Once this returns, the earlier
    /// action is neither running nor taken any more: the watcher thread runs actions under the lock
    /// that this takes. An action must be short (it holds up the other watches' actions) and must
    /// not destroy a watch.
    void setAction(std::function<void()> action);

    /// The deadline has passed (whether or not an action was taken).
    bool expired() const;
    Duration remaining() const;
    Duration deadline() const noexcept { return deadline_; }

private:
    friend class DeadlineWatcher;

    /// Called by the watcher thread once the deadline has passed.
    void fire();

    const Duration deadline_;
    const std::chrono::steady_clock::time_point end_;
    mutable std::mutex mutex_;
    bool expired_ = false;         // guarded by mutex_
    std::function<void()> action_; // guarded by mutex_
};

} // namespace holvex::scheduling

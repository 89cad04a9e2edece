#pragma once
// An action taken once a deadline has passed, from a thread of its own: what breaks the connection
// of an exchange that must not outlast its deadline, however steadily its peer trickles bytes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace holvex::scheduling {

class DeadlineWatch {
public:
    using Duration = std::chrono::steady_clock::duration;

    /// Starts counting at once.
    explicit DeadlineWatch(Duration deadline);
    /// Stops the watch; an action running meanwhile is finished first.
    ~DeadlineWatch();
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    /// The action to take at the deadline, replacing an earlier one (empty: none); taken at once,
    /// on the calling thread, when the deadline has passed already. Once this returns, the earlier
    /// action is neither running nor taken any more: the thread of the watch runs actions under the
    /// lock that this takes.
    void setAction(std::function<void()> action);

    /// The deadline has passed (whether or not an action was taken).
    bool expired() const;
    Duration remaining() const;
    Duration deadline() const noexcept { return deadline_; }

private:
    void run();

    const Duration deadline_;
    const std::chrono::steady_clock::time_point end_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;    // guarded by mutex_
    bool expired_ = false; // guarded by mutex_
    std::function<void()> action_; // guarded by mutex_
    std::thread thread_;
};

} // namespace holvex::scheduling

#pragma once
// The bandwidth limit of download sessions: a bucket of bytes that every 5 ms slice refills and
// that download reads draw from.
//
// The limit is kept per slice (bytes per second / 200). A full bucket holds 10 slices (50 ms of
// data). Reads take their budget without a lock; only a read that finds the bucket empty waits,
// until the next slice or until the limit is switched off. Every byte a download reads is counted,
// limit or not, and each slice hands the count of its bytes to the speed measurement.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace holvex::http::internals {

class BandwidthLimiter {
public:
    /// Reads at most the given number of bytes and returns how many it read.
    using Read = std::function<std::int64_t(std::int64_t maximum)>;

    /// Slices per second, and the slices a full allowance holds.
    static constexpr std::uint64_t slicesPerSecond = 200;
    static constexpr std::uint64_t fullAllowanceSlices = 10;

    /// On when the limit is at least one byte per slice (200 B/s); 0 means no limit.
    explicit BandwidthLimiter(std::uint64_t bytesPerSecond);
    BandwidthLimiter(const BandwidthLimiter&) = delete;
    BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

    /// A limit below 200 B/s switches the limit off and wakes every waiting read ("Bandwidth limit
    /// switched off, last value <n> per slice" when it was on); the per-slice value and allowance
    /// stay as they were. Any other limit sets both, the allowance full, and switches the limit on,
    /// logging "Bandwidth limit enabled and changed to <new> per slice, was <old>", "Bandwidth limit
    /// enabled and limit per slice is the same as last time <n>" or "Bandwidth limit changed to <new>
    /// per slice, was <old>" (nothing for an unchanged limit that was on).
    void setLimit(std::uint64_t bytesPerSecond);

    /// A download read: takes a budget (the whole length without a limit, or while the sessions
    /// are overdrawn), waits while the budget is 0, reads at most the budget and charges the bytes
    /// read. Returns what `read` returned.
    std::int64_t throttledRead(std::int64_t length, const Read& read);

    /// One slice: with the limit on, refills the allowance (by 1 + skipped slices while below
    /// full, to full after an overdraft, not at all when full) less what was taken, and wakes the
    /// waiting reads. Either way the count of bytes is reset; returns the bytes counted since the
    /// previous slice.
    std::uint64_t slice(long skippedSlices);

    /// Forgets the bytes counted since the last slice.
    void resetConsumed() noexcept { consumed_.store(0); }

    bool enabled() const noexcept { return enabled_.load(); }
    /// The limit in force in bytes per second (a whole number of bytes per slice); 0 when off.
    std::uint64_t bytesPerSecond() const noexcept { return enabled() ? perSliceLimit() * slicesPerSecond : 0; }
    std::uint64_t perSliceLimit() const noexcept { return perSliceLimit_.load(); }
    std::uint64_t allowance() const noexcept { return allowance_.load(); }
    std::uint64_t consumed() const noexcept { return consumed_.load(); }

private:
    void wakeWaitingReads();
    /// Takes back bytes charged but not read, never below 0 (a slice may have reset the count).
    void giveBack(std::uint64_t bytes) noexcept;

    std::atomic<std::uint64_t> perSliceLimit_;
    std::atomic<bool> enabled_;
    std::atomic<std::uint64_t> consumed_{0};
    std::atomic<std::uint64_t> allowance_;
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    /// Counts the wake-ups, so that a read waits for the next one and misses none. Guarded by mutex_.
    std::uint64_t wakeUps_ = 0;
};

} // namespace holvex::http::internals

/*
 * Meters download reads against a byte allowance that a periodic slice tops up. A read reserves
 * its share in the consumed count before reading and settles the difference afterwards, while
 * slice() takes that count, works it into the allowance and wakes the reads that found nothing
 * left. Atomics carry the figures between threads; the mutex guards the wake-up count behind the
 * condition variable. A waiting read depends on a further slice or on the limit being switched
 * off.
 */
#include "online/BandwidthLimiter.h"

#include "logging/LogTemplate.h"

#include <algorithm>
#include <limits>

namespace holvex::http::internals {

// The division drops the remainder: 1999 B/s gives 9 bytes per slice and an allowance of 90, while
// 199 B/s gives 0 and leaves the limit off.
BandwidthLimiter::BandwidthLimiter(std::uint64_t bytesPerSecond)
    : perSliceLimit_(bytesPerSecond / slicesPerSecond),
      enabled_(bytesPerSecond / slicesPerSecond != 0),
      allowance_(fullAllowanceSlices * (bytesPerSecond / slicesPerSecond))
{
}

void BandwidthLimiter::setLimit(std::uint64_t bytesPerSecond)
{
    const bool wasEnabled = enabled_.load();
    const std::uint64_t previous = perSliceLimit_.load();
    const std::uint64_t perSlice = bytesPerSecond / slicesPerSecond;
    if (perSlice == 0) {
        // Cleared before the wake-up, so that a woken read finds the limit off and takes its whole
        // length.
        enabled_.store(false);
        wakeWaitingReads();
        if (wasEnabled) {
            logging::logInformation("Bandwidth limit switched off, last value {} per slice", previous);
        }
        return;
    }
    perSliceLimit_.store(perSlice);
    allowance_.store(fullAllowanceSlices * perSlice);
    // Switched on last, so that a read that sees the limit come on also finds the new allowance.
    // Reads already waiting are left to the next slice.
    enabled_.store(true);
    if (!wasEnabled) {
        if (perSlice == previous) {
            logging::logInformation("Bandwidth limit enabled and limit per slice is the same as last time {}", perSlice);
        } else {
            logging::logInformation("Bandwidth limit enabled and changed to {} per slice, was {}", perSlice, previous);
        }
    } else if (perSlice != previous) {
        logging::logInformation("Bandwidth limit changed to {} per slice, was {}", perSlice, previous);
    }
}

std::int64_t BandwidthLimiter::throttledRead(std::int64_t length, const Read& read)
{
    const auto requested = static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0));
    std::uint64_t budget = requested;
    // What was charged before reading. An overdrawn or unlimited read charges nothing up front:
    // its bytes are charged once they are read, so the count never runs below what was read.
    std::uint64_t charged = 0;
    for (;;) {
        std::uint64_t seenWakeUps = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Noted before the checks below: a wake-up that comes between them and the wait
            // changes the number, so the wait ends at once.
            seenWakeUps = wakeUps_;
        }
        if (!enabled_.load()) {
            budget = requested;
            break;
        }
        std::uint64_t taken = consumed_.load();
        const std::uint64_t allowance = allowance_.load();
        // Exactly used up is not overdrawn: 100 taken of 100 leaves a budget of 0 and the read
        // waits, 101 taken lets it through whole.
        if (taken > allowance) {
            budget = requested;
            break;
        }
        budget = std::min(allowance - taken, requested);
        if (budget != 0 || requested == 0) {
            if (consumed_.compare_exchange_strong(taken, taken + budget)) {
                charged = budget;
                break;
            }
            continue; // another read took its share meanwhile
        }
        std::unique_lock<std::mutex> lock(mutex_);
        wakeUp_.wait(lock, [&] { return wakeUps_ != seenWakeUps || !enabled_.load(); });
    }

    const std::int64_t result = read(static_cast<std::int64_t>(budget));
    const auto received = static_cast<std::uint64_t>(std::max<std::int64_t>(result, 0));
    // With 40 charged, 15 received gives 25 back; with nothing charged, all that was received is
    // added.
    if (received >= charged) {
        consumed_.fetch_add(received - charged);
    } else {
        giveBack(charged - received);
    }
    return result;
}

std::uint64_t BandwidthLimiter::slice(long skippedSlices)
{
    if (!enabled_.load()) {
        return consumed_.exchange(0);
    }
    const std::uint64_t perSlice = perSliceLimit_.load();
    const std::uint64_t allowance = allowance_.load();
    // Taking the count once and resetting it in the same step charges every byte exactly once.
    const std::uint64_t taken = consumed_.exchange(0);
    const std::uint64_t full = fullAllowanceSlices * perSlice;
    if (allowance < taken) {
        allowance_.store(full);
    } else if (allowance >= full) {
        // At 10 bytes per slice, full is 100: 60 taken from a full bucket leaves 40, and the next
        // idle slice makes it 50. A refill from 95 reaches 105, which counts as full here.
        allowance_.fetch_sub(std::min(taken, allowance));
    } else {
        // Saturating: after a long stall the skipped slices times a huge limit could overflow.
        const auto slices = static_cast<std::uint64_t>(std::max<long>(skippedSlices, 0)) + 1;
        const std::uint64_t left = allowance - taken;
        const std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t refill = perSlice != 0 && slices > maximum / perSlice ? maximum : slices * perSlice;
        allowance_.store(refill > maximum - left ? maximum : left + refill);
    }
    wakeWaitingReads();
    return taken;
}

void BandwidthLimiter::wakeWaitingReads()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++wakeUps_;
    }
    wakeUp_.notify_all();
}

void BandwidthLimiter::giveBack(std::uint64_t bytes) noexcept
{
    std::uint64_t current = consumed_.load();
    // A failed exchange reloads the current count, so each attempt subtracts from the latest
    // value.
    while (!consumed_.compare_exchange_weak(current, current > bytes ? current - bytes : 0)) {
    }
}

} // namespace holvex::http::internals

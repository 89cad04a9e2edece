/*
 * Keeps the requests that await an answer, by sequence number, under one mutex. An entry leaves by
 * being taken with its handler, by timing out or by clear; since it is removed under the lock, a
 * request is not both taken and timed out. Expiry is noticed only when checkTimeouts is called.
 */
#include "updater/protocol/RequestCoordinator.h"

#include <string>
#include <utility>

namespace holvex::service_message_interchange {

DuplicateRequestError::DuplicateRequestError(SequenceNumberType oseq)
    : TracedError("Request with oseq " + std::to_string(oseq) + " has already been added!")
{
}

namespace internals {

RequestCoordinator::RequestCoordinator(const fundamentals::SimpleClock& clock, QObject* parent)
    : QObject(parent), clock_(clock)
{
    registerCommServiceMetaTypes();
}

void RequestCoordinator::addRequest(SequenceNumberType oseq, AnswerHandler handler,
                                    fundamentals::SimpleClock::time_point sentAt, std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace leaves an existing entry alone, so a duplicate throws and the request registered
    // first stays pending.
    if (!pending_.emplace(oseq, PendingRequest{std::move(handler), sentAt, timeout}).second) {
        throw DuplicateRequestError(oseq);
    }
}

bool RequestCoordinator::isPending(SequenceNumberType oseq) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.count(oseq) != 0;
}

void RequestCoordinator::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the handlers without calling them and without a time-out signal.
    pending_.clear();
}

bool RequestCoordinator::takeRequest(SequenceNumberType oseq, AnswerHandler& handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pending_.find(oseq);
    if (found == pending_.end()) {
        return false;
    }
    // The handler is handed out rather than called, so it does not run under the mutex.
    handler = std::move(found->second.handler);
    pending_.erase(found);
    return true;
}

void RequestCoordinator::checkTimeouts()
{
    std::vector<SequenceNumberType> expired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = clock_.now();
        for (auto entry = pending_.begin(); entry != pending_.end();) {
            // Compared in the time-out's own unit, so that a time-out near its limit cannot wrap.
            if (std::chrono::duration_cast<std::chrono::milliseconds>(now - entry->second.sentAt) >=
                entry->second.timeout) {
                // With a 5000 ms time-out, 4999.9 ms elapsed truncates to 4999 and stays; 5000
                // expires.
                expired.push_back(entry->first);
                entry = pending_.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    // Receivers may send again and so register requests: the mutex is free by now.
    for (const SequenceNumberType oseq : expired) {
        emit requestTimedOut(oseq);
    }
}

} // namespace internals

} // namespace holvex::service_message_interchange

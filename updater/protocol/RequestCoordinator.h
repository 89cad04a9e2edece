#pragma once
// The requests sent to the communication service that wait for their answers: who handles each
// answer, and when its time runs out.

#include "foundation/time/Clock.h"
#include "foundation/TracedError.h"
#include "updater/protocol/CommServiceTypes.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace holvex::service_message_interchange {

/// "Request with oseq <n> has already been added!"
class DuplicateRequestError : public error_handling::TracedError {
public:
    explicit DuplicateRequestError(SequenceNumberType oseq);
};

/// Handles the answer to a request: its header and body.
using AnswerHandler = std::function<void(const quv::protocols::pb::Header&, const std::vector<std::uint8_t>&)>;

namespace internals {

class RequestCoordinator : public QObject {
    Q_OBJECT
public:
    /// The clock tells when a request's time ran out; it must outlive the coordinator.
    explicit RequestCoordinator(const fundamentals::SimpleClock& clock = fundamentals::steadyClock(),
                                QObject* parent = nullptr);

    /// Registers a request waiting for its answer. Throws DuplicateRequestError when the oseq is
    /// pending already (the pending one stays as it was).
    void addRequest(SequenceNumberType oseq, AnswerHandler handler, fundamentals::SimpleClock::time_point sentAt,
                    std::chrono::milliseconds timeout);
    bool isPending(SequenceNumberType oseq) const;
    /// Forgets every pending request without announcing any.
    void clear();
    /// Removes the request that a reply with this rseq answers and hands out its handler; false when
    /// no such request is pending (it was answered, timed out or dropped before).
    bool takeRequest(SequenceNumberType oseq, AnswerHandler& handler);
    /// Removes every request whose time has run out and announces each with requestTimedOut, in
    /// ascending oseq, outside the coordinator's mutex.
    void checkTimeouts();

signals:
    void requestTimedOut(SequenceNumberType requestSeqNum);

private:
    struct PendingRequest {
        AnswerHandler handler;
        fundamentals::SimpleClock::time_point sentAt;
        std::chrono::milliseconds timeout;
    };

    const fundamentals::SimpleClock& clock_;
    mutable std::mutex mutex_;
    std::map<SequenceNumberType, PendingRequest> pending_;
};

} // namespace internals

} // namespace holvex::service_message_interchange

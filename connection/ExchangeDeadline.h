#pragma once
// One exchange of the diagnostics' own senders (problem reports, problem messages) held to a
// deadline counted from its start, whatever stage a slow or silent peer stalls: the session is
// connected (connection/SessionConnect.h) within what is left of the deadline, and once the
// deadline has passed the connection is cut, however steadily the peer trickles bytes. The programs
// wait for these exchanges as they shut down.

#include "connection/SessionConnect.h"
#include "foundation/time/DeadlineWatch.h"

#include <chrono>
#include <string>
#include <string_view>

namespace Poco::Net {
class HTTPRequest;
} // namespace Poco::Net

namespace holvex::http {

class BoundedSession;

class ExchangeDeadline {
public:
    /// Starts counting at once.
    explicit ExchangeDeadline(std::chrono::milliseconds deadline);
    /// Stops watching; the exchange's own handle of the connection stays the session's.
    ~ExchangeDeadline();
    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

    /// Opens the session's connection unless it holds a usable one (a kept connection with anything
    /// to read before the request, such as its server's end, is not): the host name looked up, each of
    /// its addresses tried in turn, the TLS handshake completed and the server's certificate checked
    /// against the name, all within what is left of the deadline; the connection, a kept one as
    /// well, is cut when the deadline passes. Throws Poco::TimeoutException when the time runs out,
    /// Poco::Net::ConnectionAbortedException once the deadline has cut the connection (a kept one
    /// too), else the last network or TLS error. The request gets the session's host name as its
    /// "Host".
    void connect(BoundedSession& session, Poco::Net::HTTPRequest& request);

    /// What is left of the deadline, at least a millisecond (a session's time-out of 0 waits forever).
    std::chrono::milliseconds remaining() const;
    /// The deadline has passed: whatever the exchange read since may be cut.
    bool passed() const { return watch_.expired(); }
    /// "The <what>'s deadline of <n> ms passed".
    std::string text(std::string_view what) const;

private:
    ConnectionCut connection_; // outlives the watch, whose action cuts it
    scheduling::DeadlineWatch watch_;
};

} // namespace holvex::http

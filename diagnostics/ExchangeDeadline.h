#pragma once
// One exchange of the diagnostics' own senders (problem reports, problem messages) held to a
// deadline counted from its start, whatever stage a slow or silent peer stalls: the name lookup is
// waited for no longer than what is left, the connection is opened and its TLS handshake completed
// within it, and once the deadline has passed the connection is cut, however steadily the peer
// trickles bytes. The programs wait for these exchanges as they shut down.

#include "foundation/DeadlineWatch.h"
#include "oslayer/Sockets.h"

#include <Poco/Net/IPAddress.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Poco::Net {
class HTTPSClientSession;
class HTTPRequest;
} // namespace Poco::Net

namespace holvex::problem_reports {

/// The addresses of a host name (the system's lookup unless a test sets another). May block for as
/// long as it likes: it runs on a thread of its own, and an exchange waits for it only so long.
using NameResolver = std::function<std::vector<Poco::Net::IPAddress>(const std::string& host)>;

/// Replaces the lookup of exchanges started afterwards; an empty one brings the system's back.
void setNameResolver(NameResolver resolver);

class ExchangeDeadline {
public:
    /// Starts counting at once.
    explicit ExchangeDeadline(std::chrono::milliseconds deadline);
    /// Stops watching; the exchange's own handle of the connection stays the session's.
    ~ExchangeDeadline();
    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

    /// Opens the session's connection unless it holds a usable one: the host name looked up, each of
    /// its addresses tried in turn, the TLS handshake completed and the server's certificate checked
    /// against the name, all within what is left of the deadline; then watches the connection.
    /// Throws Poco::TimeoutException once the deadline has passed, else the last network or TLS
    /// error. The request gets the session's host name as its "Host".
    void connect(Poco::Net::HTTPSClientSession& session, Poco::Net::HTTPRequest& request);

    /// What is left of the deadline, at least a millisecond (a session's time-out of 0 waits forever).
    std::chrono::milliseconds remaining() const;
    /// The deadline has passed: whatever the exchange read since may be cut.
    bool passed() const { return watch_.expired(); }
    /// "The <what>'s deadline of <n> ms passed".
    std::string text(std::string_view what) const;

private:
    void watchConnection(Poco::Net::HTTPSClientSession& session);
    void openConnection(Poco::Net::HTTPSClientSession& session, const std::string& host);

    scheduling::DeadlineWatch watch_;
    oslayer::Socket connection_ = oslayer::INVALID_SOCKET;
};

} // namespace holvex::problem_reports

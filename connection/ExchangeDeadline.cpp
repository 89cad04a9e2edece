#include "connection/ExchangeDeadline.h"

#include "connection/BoundedSession.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/Socket.h>
#include <Poco/Timespan.h>

#include <fmt/format.h>

#include <algorithm>

namespace holvex::http {

ExchangeDeadline::ExchangeDeadline(std::chrono::milliseconds deadline) : watch_(deadline)
{
    watch_.setAction([this] { connection_.cut(); });
}

ExchangeDeadline::~ExchangeDeadline()
{
    watch_.setAction({});
}

std::chrono::milliseconds ExchangeDeadline::remaining() const
{
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(watch_.remaining()),
                    std::chrono::milliseconds(1));
}

std::string ExchangeDeadline::text(std::string_view what) const
{
    return fmt::format("The {}'s deadline of {} ms passed", what,
                       std::chrono::duration_cast<std::chrono::milliseconds>(watch_.deadline()).count());
}

void ExchangeDeadline::connect(BoundedSession& session, Poco::Net::HTTPRequest& request)
{
    request.setHost(session.getHost(), session.getPort());
    // A kept connection with something to read before a request went out was ended by its server
    // (or carries bytes of no answer): a request sent over it would be lost, or those bytes read as
    // its answer. Bytes that came with the last answer wait in the session's buffers, not on the socket.
    if (session.connected() &&
        (session.bytesBuffered() ||
         socketReady(session.socket(), Poco::Net::Socket::SELECT_READ, std::chrono::milliseconds(0)))) {
        session.reset();
    }
    // What is left to the microsecond, rounded up, not remaining()'s whole milliseconds: the connect
    // then runs out no earlier than the deadline, and the exchange reports the deadline.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(watch_.remaining());
    connectWithin(session, Poco::Timespan(std::max<Poco::Timespan::TimeDiff>(left.count(), 0)), connection_);
}

} // namespace holvex::http

#include "testing/BlackHole.h"

#include <Poco/Timespan.h>

namespace testing_support {

BlackHole::BlackHole(const Poco::Net::SocketAddress& address) : listener_(address, 0)
{
    waiting_.connect(listener_.address(), Poco::Timespan(5, 0));
}

Poco::Net::SocketAddress BlackHole::address() const
{
    return listener_.address();
}

bool BlackHole::swallows(std::chrono::milliseconds wait) const
{
    Poco::Net::StreamSocket probe;
    probe.connectNB(listener_.address());
    const bool answered =
        probe.poll(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(wait).count()),
                   Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR);
    probe.close();
    return !answered;
}

} // namespace testing_support

#include "online/SessionConnect.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Timestamp.h>

namespace holvex::http::internals {

namespace {

/// The session's own connect is protected; a pointer to it, formed through a derived class, may be
/// applied to any session. It connects as the session would before a request (host name, proxy
/// and session cache included).
struct ConnectAccess : Poco::Net::HTTPClientSession {
    static void open(Poco::Net::HTTPClientSession& session) { (session.*&ConnectAccess::reconnect)(); }
};

} // namespace

void connectWithin(Poco::Net::HTTPClientSession& session, Poco::Timespan timeout)
{
    if (session.connected() ||
        dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(session.socket().impl()) == nullptr) {
        return;
    }
    const Poco::Timestamp start;
    Poco::Net::SecureStreamSocket socket(session.socket()); // shares the session's socket
    // The TCP connection only; the handshake follows below, on a non-blocking socket that waits no
    // longer than what is left of the time-out.
    socket.setLazyHandshake(true);
    ConnectAccess::open(session);
    socket.setBlocking(false);
    try {
        for (;;) {
            const int result = socket.completeHandshake();
            if (result == 1) {
                break;
            }
            const Poco::Timespan left = timeout - Poco::Timespan(start.elapsed());
            const int mode = result == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE ? Poco::Net::Socket::SELECT_WRITE
                                                                                         : Poco::Net::Socket::SELECT_READ;
            if (left <= Poco::Timespan(0) || !socket.poll(left, mode | Poco::Net::Socket::SELECT_ERROR)) {
                throw Poco::TimeoutException("The TLS handshake did not complete within the time-out");
            }
        }
        socket.setBlocking(true);
        // A non-blocking handshake leaves the host name check to the caller.
        socket.verifyPeerCertificate();
    } catch (...) {
        session.reset();
        throw;
    }
}

} // namespace holvex::http::internals

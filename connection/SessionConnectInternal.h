#pragma once
// What the stages of connecting a session (connection/SessionConnect.h) share: the lookup of a host
// that sessions share (SessionConnectLookup.cpp), the race of its addresses
// (SessionConnectRace.cpp), and the connect with its handshake and cut (SessionConnect.cpp). For
// the library's own sources.

#include "connection/SessionConnect.h"

#include <Poco/Net/IPAddress.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace holvex::http {

/// One lookup of a host name, shared by the thread that runs it and the sessions that wait for it,
/// so that either may end first.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;                           // guarded by mutex
    int error = 0;                               // guarded by mutex; the lookup's Windows Sockets error
    std::vector<Poco::Net::IPAddress> addresses; // guarded by mutex
};

namespace internals {

using Clock = std::chrono::steady_clock;

/// Throws Poco::Net::ConnectionAbortedException for a cut that landed during the stage.
[[noreturn]] void throwCut(std::string_view during);

/// The addresses of the host, in the order the resolver gives them (an address literal as it is),
/// waited for until `end` or a cut: the lookup of the name that runs already, or a new one while
/// fewer than maximumPendingLookups run.
std::vector<Poco::Net::IPAddress> lookUp(const std::string& host, Clock::time_point end, ConnectionCut& cut);

/// The first of the addresses to take the connection, raced attemptStagger apart, becomes the
/// session's, tracked by the cut.
void connectFirstAddress(BoundedSession& session, const std::vector<Poco::Net::IPAddress>& addresses,
                         Clock::time_point end, ConnectionCut& cut);

} // namespace internals

} // namespace holvex::http

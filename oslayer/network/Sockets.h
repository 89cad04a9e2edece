#pragma once
// Socket handles of Windows Sockets (SOCKET, shutdown, closesocket, a duplicate of a connection,
// WSAPoll) and the name lookup (GetAddrInfoW).
//
// A socket's number is what a networking library gives for it (the socket's native handle). A
// duplicate names the same connection: shutting it down ends the connection for every handle of it,
// while closing it leaves the other handles open. That lets one thread cut a connection another
// thread is blocked on without ever closing a handle that thread still uses.

#include "oslayer/WinError.h"

#include <cstdint>
#include <string>
#include <vector>

namespace oslayer {

using Socket = std::intptr_t;

inline constexpr Socket INVALID_SOCKET = -1;

/// The way shutdown() ends both directions of the connection.
inline constexpr int SD_BOTH = 2;

/// A second handle of the socket's connection, not inherited by programs started later
/// (WSADuplicateSocket); INVALID_SOCKET with the last error set on failure.
Socket duplicateSocket(Socket socket) noexcept;

/// shutdown: with SD_BOTH, a blocked send or receive on any handle of the connection returns.
bool shutdownSocket(Socket socket, int how) noexcept;

/// closesocket: this handle only.
bool closeSocket(Socket socket) noexcept;

/// One socket asked about by wsaPoll (WSAPOLLFD).
struct PollEntry {
    Socket socket = INVALID_SOCKET;
    /// What is asked for: POLL_READ_NORMAL, POLL_WRITE_NORMAL.
    short events = 0;
    /// What wsaPoll found: the events asked for that hold, and POLL_ERROR, POLL_HANG_UP or
    /// POLL_INVALID whether asked for or not.
    short returnedEvents = 0;
};

// The events of WSAPOLLFD, with Windows' values (POLLERR, POLLHUP, POLLNVAL, POLLWRNORM, POLLRDNORM),
// named apart from the host's own poll macros.
inline constexpr short POLL_ERROR = 0x0001;
inline constexpr short POLL_HANG_UP = 0x0002;
inline constexpr short POLL_INVALID = 0x0004;
inline constexpr short POLL_WRITE_NORMAL = 0x0010;
inline constexpr short POLL_READ_NORMAL = 0x0100;

/// WSAPoll: waits up to `timeoutMilliseconds` (0: not at all, negative: without end) for one of the
/// entries to hold an event; the number of entries with returned events, 0 when the time ran out, or
/// -1 with the last error set.
int wsaPoll(PollEntry* entries, std::uint32_t count, int timeoutMilliseconds) noexcept;

// The errors of a name lookup, with Windows Sockets' values.
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

/// GetAddrInfoW for a stream connection to the host name: its addresses as numeric text
/// ("192.0.2.1", "2001:db8::1", a scoped one with "%" and its interface), in the order the resolver
/// gives them (the system's preference among them), each once; a family that the machine has no
/// address of is left out (AI_ADDRCONFIG). Answers 0 with the addresses, or the lookup's error:
/// WSAHOST_NOT_FOUND (no such name), WSATRY_AGAIN (the resolver failed for now), WSANO_DATA (a name
/// without addresses), WSA_NOT_ENOUGH_MEMORY or WSANO_RECOVERY (any other failure). Blocks as long
/// as the resolver takes; nothing can interrupt it.
int getAddressInfo(const std::string& hostName, std::vector<std::string>& addresses) noexcept;

} // namespace oslayer

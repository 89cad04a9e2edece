#pragma once
// Socket handles of Windows Sockets (SOCKET, shutdown, closesocket and a duplicate of a connection).
//
// A socket's number is what a networking library gives for it (the socket's native handle). A
// duplicate names the same connection: shutting it down ends the connection for every handle of it,
// while closing it leaves the other handles open. That lets one thread cut a connection another
// thread is blocked on without ever closing a handle that thread still uses.

#include "oslayer/WinError.h"

#include <cstdint>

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

} // namespace oslayer

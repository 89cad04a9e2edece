/*
 * Duplicates, shuts down and closes sockets as POSIX descriptors, turning errno into the Windows
 * last error.
 */
#include "oslayer/Sockets.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oslayer {
namespace {

// The constant false lets callers chain it after ||; it must run before another call changes
// errno.
bool failWithErrno()
{
    setLastError(fromErrno(errno));
    return false;
}

// Descriptors are ints: without the upper bound, 4294967299 would be cut to 3, a different
// descriptor.
bool validSocket(Socket socket)
{
    if (socket < 0 || socket > INT32_MAX) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

} // namespace

Socket duplicateSocket(Socket socket) noexcept
{
    if (!validSocket(socket)) {
        return INVALID_SOCKET;
    }
    // Close-on-exec is set in the same step, so a program started meanwhile by another thread
    // cannot inherit the duplicate.
    const int duplicate = ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        failWithErrno();
        return INVALID_SOCKET;
    }
    return duplicate;
}

bool shutdownSocket(Socket socket, int how) noexcept
{
    if (!validSocket(socket)) {
        return false;
    }
    const int hostHow = how == SD_BOTH ? SHUT_RDWR : how == 1 ? SHUT_WR : SHUT_RD;
    return ::shutdown(static_cast<int>(socket), hostHow) == 0 || failWithErrno();
}

bool closeSocket(Socket socket) noexcept
{
    if (!validSocket(socket)) {
        return false;
    }
    return ::close(static_cast<int>(socket)) == 0 || failWithErrno();
}

} // namespace oslayer

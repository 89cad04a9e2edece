/*
 * Gives the host's descriptors and name resolver the calls and errors of Windows Sockets. The
 * socket calls first check the handle with validSocket, then narrow it to int for the host call
 * and turn a failing errno into the layer's last error. getAddressInfo stands apart: its error is
 * the returned value, and it does not set the last error.
 */
#include "oslayer/network/Sockets.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oslayer {
namespace {

// Has to run straight after the failed call, before anything else can change errno. The constant
// false lets a caller write its whole result as `succeeded || failWithErrno()`.
bool failWithErrno()
{
    setLastError(fromErrno(errno));
    return false;
}

// The upper bound keeps the later cast to int exact: 0x100000003 would otherwise become descriptor
// 3. Whether the descriptor is open is left for the host call to find out.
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
    // The close-on-exec mark is set in the same step as the copy, so a program started by another
    // thread in between cannot inherit the duplicate.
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

int wsaPoll(PollEntry* entries, std::uint32_t count, int timeoutMilliseconds) noexcept
{
    if (entries == nullptr || count == 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    try {
        std::vector<pollfd> polled(count);
        for (std::uint32_t index = 0; index < count; ++index) {
            // One bad handle fails the whole call before any waiting, with every returnedEvents
            // left as it was.
            if (!validSocket(entries[index].socket)) {
                return -1;
            }
            polled[index].fd = static_cast<int>(entries[index].socket);
            polled[index].events = static_cast<short>(((entries[index].events & POLL_READ_NORMAL) != 0 ? POLLIN : 0)
                                                      | ((entries[index].events & POLL_WRITE_NORMAL) != 0 ? POLLOUT : 0));
        }
        // A signal handled on this thread interrupts the host's poll: the wait goes on for what is
        // left of its time, not for the whole timeout again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        // Every negative timeout becomes -1, the host's wait without end.
        int wait = timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds;
        int ready = 0;
        while ((ready = ::poll(polled.data(), count, wait)) < 0 && errno == EINTR) {
            if (wait > 0) {
                // With a timeout of 500 and a signal after 120.3 ms, 379.7 ms are left and the
                // next wait is 380: rounding up keeps it from ending early. The lower bound of 0
                // matters once the deadline has passed, since a negative wait would never time
                // out.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
            }
        }
        if (ready < 0) {
            failWithErrno();
            return -1;
        }
        for (std::uint32_t index = 0; index < count; ++index) {
            const short found = polled[index].revents;
            // Reading and writing are reported only where asked for; the other three come through
            // regardless. An entry asking for POLL_READ_NORMAL that has data and a hang-up gets
            // 0x0102.
            entries[index].returnedEvents = static_cast<short>(
                ((found & POLLIN) != 0 ? entries[index].events & POLL_READ_NORMAL : 0)
                | ((found & POLLOUT) != 0 ? entries[index].events & POLL_WRITE_NORMAL : 0)
                | ((found & POLLERR) != 0 ? POLL_ERROR : 0) | ((found & POLLHUP) != 0 ? POLL_HANG_UP : 0)
                | ((found & POLLNVAL) != 0 ? POLL_INVALID : 0));
        }
        setLastError(ERROR_SUCCESS);
        return ready;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
}

int getAddressInfo(const std::string& hostName, std::vector<std::string>& addresses) noexcept
{
    addresses.clear();
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo* found = nullptr;
    const int failed = ::getaddrinfo(hostName.c_str(), nullptr, &hints, &found);
    // A failed lookup leaves no list behind, so these early returns have nothing to free.
    switch (failed) {
    case 0: break;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return WSANO_DATA;
    case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
    default: return WSANO_RECOVERY;
    }
    int result = 0;
    try {
        for (const struct addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            char text[NI_MAXHOST] = {};
            // Formats the address as digits without asking a name server. An entry that cannot be
            // formatted is skipped; if none remains, the result is WSANO_DATA.
            if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) {
                continue;
            }
            // The resolver may give an address once for each way of reaching it.
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
                addresses.emplace_back(text);
            }
        }
        if (addresses.empty()) {
            result = WSANO_DATA;
        }
    } catch (...) {
        // Drops a partly filled list, so that an error comes with no addresses, and goes on to
        // free the resolver's list.
        addresses.clear();
        result = WSA_NOT_ENOUGH_MEMORY;
    }
    ::freeaddrinfo(found);
    return result;
}

} // namespace oslayer

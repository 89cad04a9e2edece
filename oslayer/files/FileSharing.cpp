#include "oslayer/files/FileSharing.h"

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oslayer::internals {
namespace {

// The marks: one byte for each kind held, one for each kind refused, just below the largest offset
// a lock can take, which no file reaches.
constexpr off_t marksStart = LLONG_MAX - 16;
constexpr off_t heldMark(unsigned kindIndex) { return marksStart + static_cast<off_t>(kindIndex); }
constexpr off_t refusedMark(unsigned kindIndex) { return marksStart + 8 + static_cast<off_t>(kindIndex); }
constexpr unsigned kinds = 3;

int lockCall(int descriptor, int command, short type, off_t start, off_t length)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    while (::fcntl(descriptor, command, &lock) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

/// Whether a description other than this one holds one of the marks from `start` on.
bool markedByAnother(int descriptor, off_t start, off_t length)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    if (::fcntl(descriptor, F_OFD_GETLK, &probe) != 0) {
        return false;
    }
    return probe.l_type != F_UNLCK;
}

/// Calls `each` with the start and length of every run of neighbouring marks of the kinds (bits of
/// FILE_SHARE_*), the first kind's mark at `first`, until it answers false; whether none did.
template <typename Each>
bool eachRun(unsigned kindsWanted, off_t first, Each&& each)
{
    for (unsigned kind = 0; kind < kinds;) {
        if ((kindsWanted & (1u << kind)) == 0) {
            ++kind;
            continue;
        }
        unsigned end = kind + 1;
        while (end < kinds && (kindsWanted & (1u << end)) != 0) {
            ++end;
        }
        if (!each(first + static_cast<off_t>(kind), static_cast<off_t>(end - kind))) {
            return false;
        }
        kind = end;
    }
    return true;
}

void unmarkAll(int descriptor)
{
    lockCall(descriptor, F_OFD_SETLK, F_UNLCK, marksStart, 16);
}

} // namespace

ErrorCode claimSharing(int descriptor, unsigned access, unsigned refused) noexcept
{
    access &= shareRead | shareWrite | shareDelete;
    refused &= shareRead | shareWrite | shareDelete;
    if (access == 0) {
        // An open without data or delete access takes no part in sharing, as on Windows.
        return ERROR_SUCCESS;
    }
    // Marks of neighbouring kinds are set, and looked for, by one call each run.
    for (const auto& [kindsWanted, first] : {std::pair{access, heldMark(0)}, std::pair{refused, refusedMark(0)}}) {
        if (!eachRun(kindsWanted, first, [&](off_t start, off_t length) {
                return lockCall(descriptor, F_OFD_SETLK, F_RDLCK, start, length) == 0;
            })) {
            // No such locks here (or none left): nothing can be enforced on this file.
            unmarkAll(descriptor);
            return ERROR_SUCCESS;
        }
    }
    // An access asked for that a holder refuses, or a refusal of an access a holder has.
    for (const auto& [kindsWanted, first] : {std::pair{access, refusedMark(0)}, std::pair{refused, heldMark(0)}}) {
        if (!eachRun(kindsWanted, first, [&](off_t start, off_t length) {
                return !markedByAnother(descriptor, start, length);
            })) {
            unmarkAll(descriptor);
            return ERROR_SHARING_VIOLATION;
        }
    }
    return ERROR_SUCCESS;
}

DeleteClaim::~DeleteClaim()
{
    release();
}

void DeleteClaim::release() noexcept
{
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

ErrorCode DeleteClaim::claim(const std::string& path) noexcept
{
    release();
    // The entry is taken as it stands (without following a link), its kind checked, and only then
    // opened for the claim, through its descriptor: a device or a pipe is never opened.
    const int entry = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) {
        return ERROR_SUCCESS;
    }
    const int descriptor = reopenForReading(entry);
    ::close(entry);
    if (descriptor < 0) {
        return ERROR_SUCCESS;
    }
    const ErrorCode error = claimSharing(descriptor, shareDelete, 0);
    if (error != ERROR_SUCCESS) {
        ::close(descriptor);
        return error;
    }
    descriptor_ = descriptor;
    return ERROR_SUCCESS;
}

int reopenForReading(int descriptor) noexcept
{
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
        errno = EINVAL;
        return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    int reopened = -1;
    do {
        reopened = ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | (S_ISDIR(info.st_mode) ? O_DIRECTORY : 0));
    } while (reopened < 0 && errno == EINTR);
    return reopened;
}

} // namespace oslayer::internals

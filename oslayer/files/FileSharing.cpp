#include "oslayer/files/FileSharing.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
/// The bytes from marksStart that carry marks (held, then refused); the others are never locked.
constexpr unsigned usedMarks = 0x707;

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
    // An access asked for that a holder refuses, or a refusal of an access a holder has. Marks
    // looked for that only unused bytes part are looked for by one call.
    const unsigned wanted = (access << 8) | refused;
    for (unsigned offset = 0; offset < 16; ++offset) {
        if ((wanted & (1u << offset)) == 0) {
            continue;
        }
        unsigned last = offset;
        for (unsigned next = offset + 1; next < 16 && ((wanted | ~usedMarks) & (1u << next)) != 0; ++next) {
            last = (wanted & (1u << next)) != 0 ? next : last;
        }
        if (markedByAnother(descriptor, marksStart + static_cast<off_t>(offset), static_cast<off_t>(last - offset + 1))) {
            unmarkAll(descriptor);
            return ERROR_SHARING_VIOLATION;
        }
        offset = last;
    }
    return ERROR_SUCCESS;
}

namespace {

/// The opens of this process that hold delete access (noteDeleteAccess).
struct DeleteAccess {
    dev_t device;
    ino_t inode;
    std::weak_ptr<const void> holder;
    int descriptor;
};

std::mutex deleteAccessLock;
std::vector<DeleteAccess> deleteAccesses;

/// The open that holds delete access to the entry, kept alive, and its marked descriptor; none
/// when no open does.
std::pair<std::shared_ptr<const void>, int> deleteAccessTo(const struct stat& entry)
{
    const std::lock_guard<std::mutex> guard(deleteAccessLock);
    for (const DeleteAccess& access : deleteAccesses) {
        if (access.device == entry.st_dev && access.inode == entry.st_ino) {
            if (std::shared_ptr<const void> holder = access.holder.lock()) {
                return {std::move(holder), access.descriptor};
            }
        }
    }
    return {nullptr, -1};
}

} // namespace

void noteDeleteAccess(const struct stat& entry, const std::shared_ptr<const void>& holder, int descriptor) noexcept
{
    try {
        const std::lock_guard<std::mutex> guard(deleteAccessLock);
        // The opens that have closed since are forgotten first.
        deleteAccesses.erase(std::remove_if(deleteAccesses.begin(), deleteAccesses.end(),
                                            [](const DeleteAccess& access) { return access.holder.expired(); }),
                             deleteAccesses.end());
        deleteAccesses.push_back({entry.st_dev, entry.st_ino, holder, descriptor});
    } catch (...) {
        // Without the lock or the memory to note it, the open stands for nothing: a claim of its
        // file marks a description of its own, as for any other open.
    }
}

DeleteClaim::~DeleteClaim()
{
    release();
}

void DeleteClaim::release() noexcept
{
    if (holder_ != nullptr) {
        holder_.reset();
    } else if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
    descriptor_ = -1;
}

ErrorCode DeleteClaim::claim(const std::string& path, const struct stat* looked) noexcept
{
    release();
    if (looked != nullptr && (S_ISREG(looked->st_mode) || S_ISDIR(looked->st_mode))) {
        try {
            auto [holder, descriptor] = deleteAccessTo(*looked);
            if (holder != nullptr) {
                holder_ = std::move(holder);
                descriptor_ = descriptor;
                return ERROR_SUCCESS;
            }
        } catch (...) {
            // Without the lock or the memory to look: claimed as below.
        }
    }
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

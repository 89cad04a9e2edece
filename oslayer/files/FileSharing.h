#pragma once
// Share modes between every open of a file on the machine, inside the layer.
//
// Each open file description that takes part marks, with shared open-file-description locks on
// bytes far past any real size, which of read, write and delete access it holds and which it
// refuses to share. An open conflicts when it asks for an access that a holder refuses to share,
// or refuses to share an access a holder has. The kernel releases the marks when the last
// descriptor of the description closes, also when a process dies; they do not conflict with the
// file's other locks, and they follow the file, not its name (renames, hard links).
//
// A claim first marks, then looks for a conflicting holder, and takes its marks back when it finds
// one: two claims racing each other may both fail, but never both succeed.

#include "oslayer/WinError.h"

#include <memory>
#include <string>

#include <sys/stat.h>

namespace oslayer::internals {

/// The kinds of access that share modes govern, with the bits of FILE_SHARE_*.
inline constexpr unsigned shareRead = 0x1;
inline constexpr unsigned shareWrite = 0x2;
inline constexpr unsigned shareDelete = 0x4;

/// Marks the open file description (open for reading) as holding `access` and refusing `refused`
/// (both of the bits above). ERROR_SHARING_VIOLATION when another description conflicts (nothing
/// is marked then). A file system without such locks enforces nothing: ERROR_SUCCESS.
ErrorCode claimSharing(int descriptor, unsigned access, unsigned refused) noexcept;

/// Notes that an open of this process holds delete access, sharing deletion, with its marks on
/// `descriptor` (open for reading), to the file or folder with the status `entry`, for as long as
/// `holder` lives: a DeleteClaim of that entry then takes the open's description instead of marking
/// one of its own (which that open's share mode lets through). Without the memory to note it, the
/// open stands for nothing and such a claim marks a description of its own.
void noteDeleteAccess(const struct stat& entry, const std::shared_ptr<const void>& holder, int descriptor) noexcept;

/// Delete access to an entry, held while a delete, rename or replacement of it is done, so that no
/// open that refuses deletion can start meanwhile.
class DeleteClaim {
public:
    DeleteClaim() = default;
    ~DeleteClaim();
    DeleteClaim(const DeleteClaim&) = delete;
    DeleteClaim& operator=(const DeleteClaim&) = delete;

    /// Claims delete access to the file or folder at the path (the entry itself: a link is not
    /// followed, and nobody holds a link open). ERROR_SHARING_VIOLATION when a holder refuses to
    /// share deletion; ERROR_SUCCESS, holding nothing, for a missing entry, a link, or an entry the
    /// process may not open (its delete or rename reports what is wrong).
    /// `looked`, when given, is the caller's lstat of that same path within this call: when an open
    /// of this process holds delete access to that entry already (noteDeleteAccess), its marks
    /// stand for the claim, and the claim keeps that open's description until it is released. (No
    /// open that refuses deletion can have started since that open claimed it.)
    ErrorCode claim(const std::string& path, const struct stat* looked = nullptr) noexcept;

    /// Lets go of the claim.
    void release() noexcept;

    /// The descriptor (open for reading) that holds the claim, or -1 when it holds nothing.
    int descriptor() const noexcept { return descriptor_; }

private:
    int descriptor_ = -1;
    /// The open whose description holds the claim, when one of the process's opens does.
    std::shared_ptr<const void> holder_;
};

/// A new open file description, for reading, of the file or folder that the descriptor (which may be
/// an O_PATH one) stands for; -1 with errno for anything else (EINVAL) or when it cannot be opened.
int reopenForReading(int descriptor) noexcept;

} // namespace oslayer::internals

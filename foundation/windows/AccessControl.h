#pragma once
// Who may use a file or folder: the built-in Users group's SID, adding an entry to a path's access
// list, setting a path's access list and owner, and, when the owner cannot be changed, enabling the
// take-ownership and restore privileges of the process for a second attempt.
//
// Privileges are switched on with a process-wide reference count: one enabled by several callers
// at once stays enabled until the last of them disables it.

#include "foundation/windows/InteractiveUser.h"
#include "foundation/Optional.h"
#include "oslayer/security/AccessLists.h"
#include "oslayer/Handles.h"
#include "oslayer/security/Security.h"

#include <cstdint>
#include <string>

namespace holvex::file_system {

/// What setting the security of a path changes (a bit set).
enum class SecurityFlag : std::uint8_t {
    /// Protect the access list from inheriting the parent's entries.
    ProtectDacl = 1,
    /// Set the access list.
    SetDacl = 2,
    /// Set the owner.
    SetOwner = 4,
};

constexpr SecurityFlag operator|(SecurityFlag left, SecurityFlag right)
{
    return static_cast<SecurityFlag>(static_cast<std::uint8_t>(left) | static_cast<std::uint8_t>(right));
}
constexpr bool hasFlag(SecurityFlag flags, SecurityFlag flag)
{
    return (static_cast<std::uint8_t>(flags) & static_cast<std::uint8_t>(flag)) != 0;
}

/// The SID of BUILTIN\Users; TracedError when it cannot be made.
operating_system::UniqueSid createUsersGroupSid();

/// The "S-1-..." text of a SID; empty (logged) when it cannot be converted.
fundamentals::Optional<std::string> sidToString(const oslayer::PSID& sid);

/// A new access list: the path's current one with the entry applied. TracedError on failure.
operating_system::UniqueLocalMemory buildDaclWithEntry(const std::string& path, const oslayer::ExplicitAccess& entry);

/// Sets what the flags name (never the group). When the owner cannot be set, the privileges are
/// adjusted and the change tried once more. TracedError on failure. Null pointers are allowed
/// where the flags do not use them.
void setPermissionsAndOwner(const std::string& path, const oslayer::PSID& groupSid, const oslayer::PACL& acl,
                            SecurityFlag flags, const oslayer::PSID& ownerSid);

/// Gives the group read, write and delete rights on the path (inherited by files and sub-folders)
/// and makes it the path's owner. TracedError on failure.
void grantGroupAccess(const oslayer::PSID& groupSid, const std::string& path);

/// Whether the calling process may put a new file in the existing file's place, as a durable write
/// does: create a file in its folder (FILE_ADD_FILE) and delete the file (DELETE on it, or
/// FILE_DELETE_CHILD on the folder), as the access lists of both grant the process's token. True
/// when that cannot be told (the replace then reports its own failure); logged at debug level.
bool mayReplaceFile(const std::string& path);

/// Sets the security with the take-ownership and restore privileges enabled for the time of the
/// attempt; they are disabled again on every exit.
void adjustProcessTokenAndSetNewDacl(const std::string& path, const oslayer::PSID& groupSid, const oslayer::PACL& acl,
                                     SecurityFlag flags, const oslayer::PSID& ownerSid);

/// Counts one enable or disable of the privilege; the token changes only when the count leaves or
/// reaches 0. An enable that the token refuses is not counted. TracedError on failure.
void adjustPrivilege(oslayer::Handle token, const std::u16string& privilegeName, bool enable);

/// The current reference count of a privilege (0 when none is held), for diagnostics.
int privilegeReferenceCount(const std::string& privilegeName);

} // namespace holvex::file_system

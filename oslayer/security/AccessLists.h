#pragma once
// Access lists of files and folders (GetNamedSecurityInfoW, SetNamedSecurityInfoW,
// GetExplicitEntriesFromAclW, SetEntriesInAclW); the privileges of the process are
// oslayer/security/Privileges.h.
//
// Each file or folder has an owner, a group and an access list of ordered entries (allowed or
// denied rights for a SID, with inheritance flags). What is set is kept with the entry itself, in
// an extended attribute, so it follows renames and goes with the file. An entry that was never set
// is owned by the SID of its host owner (Security.h) and has one inherited entry giving that owner
// full control. The access lists and descriptors handed out are Windows' binary layouts in local
// memory blocks (released with localFree); SIDs are the binary SIDs of Security.h.
//
// Volumes without access lists: FAT and exFAT file systems, and every path under a prefix that the
// machine seed "security" lists in "noAccessListVolumes". There, reading the access list succeeds
// without one (a null list) unless what is kept with the entry cannot be read, and setting security
// fails with ERROR_NOT_SUPPORTED.
//
// Changing the owner to anyone but the caller's own user (or, elevated, the Administrators group)
// needs SeRestorePrivilege enabled, else ERROR_INVALID_OWNER; reading or setting the system access
// list needs SeSecurityPrivilege.

#include "oslayer/security/AccessRights.h"
#include "oslayer/Handles.h"
#include "oslayer/Memory.h"
#include "oslayer/security/Privileges.h"
#include "oslayer/security/Security.h"
#include "oslayer/WinError.h"

#include <cstdint>
#include <string>
#include <vector>

namespace oslayer {

enum SeObjectType { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };

// Security-information flags.
inline constexpr std::uint32_t OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr std::uint32_t GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr std::uint32_t DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr std::uint32_t SACL_SECURITY_INFORMATION = 0x00000008;
inline constexpr std::uint32_t UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr std::uint32_t PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

// Entry types and flags.
inline constexpr std::uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr std::uint8_t ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr std::uint8_t OBJECT_INHERIT_ACE = 0x01;
inline constexpr std::uint8_t CONTAINER_INHERIT_ACE = 0x02;
inline constexpr std::uint8_t NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr std::uint8_t INHERIT_ONLY_ACE = 0x08;
inline constexpr std::uint8_t INHERITED_ACE = 0x10;
inline constexpr std::uint8_t VALID_INHERIT_FLAGS = 0x1F;

enum AccessMode { NOT_USED_ACCESS = 0, GRANT_ACCESS = 1, SET_ACCESS = 2, DENY_ACCESS = 3, REVOKE_ACCESS = 4 };
enum MultipleTrusteeOperation { NO_MULTIPLE_TRUSTEE = 0, TRUSTEE_IS_IMPERSONATE = 1 };
enum TrusteeForm { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 };
enum TrusteeType { TRUSTEE_IS_UNKNOWN = 0, TRUSTEE_IS_USER = 1, TRUSTEE_IS_GROUP = 2, TRUSTEE_IS_WELL_KNOWN_GROUP = 5 };

struct Trustee {
    Trustee* multipleTrustee = nullptr;
    MultipleTrusteeOperation multipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    TrusteeForm trusteeForm = TRUSTEE_IS_SID;
    TrusteeType trusteeType = TRUSTEE_IS_UNKNOWN;
    /// The SID, for TRUSTEE_IS_SID.
    void* name = nullptr;
};

/// EXPLICIT_ACCESS_W.
struct ExplicitAccess {
    std::uint32_t accessPermissions = 0;
    AccessMode accessMode = NOT_USED_ACCESS;
    std::uint32_t inheritance = 0;
    Trustee trustee;
};

/// GetNamedSecurityInfoW: the parts asked for, pointing into `securityDescriptor` (a local block).
/// `dacl` is null on a volume without access lists. Answers an error number; security kept with the
/// object that cannot be read is an error (ERROR_ACCESS_DENIED when denied), never the defaults.
ErrorCode getNamedSecurityInfo(const std::string& objectName, SeObjectType objectType, std::uint32_t securityInfo,
                               PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                               PSECURITY_DESCRIPTOR* securityDescriptor) noexcept;

/// SetNamedSecurityInfoW: sets what the flags name. Inherited entries of the list are dropped (they
/// come from the parent); a protected list keeps only its explicit entries. Answers an error number;
/// when the security kept with the object cannot be read, that error, with nothing written.
ErrorCode setNamedSecurityInfo(const std::string& objectName, SeObjectType objectType, std::uint32_t securityInfo,
                               const void* owner, const void* group, const void* dacl, const void* sacl) noexcept;

/// GetExplicitEntriesFromAclW: the list's entries that are not inherited, in a local block (with
/// their SIDs); `count` may be 0 with a null list.
ErrorCode getExplicitEntriesFromAcl(const void* acl, std::uint32_t* count, ExplicitAccess** entries) noexcept;

/// SetEntriesInAclW: a new list (a local block) with the entries applied to a copy of `oldAcl`
/// (which may be null). GRANT_ACCESS adds rights, SET_ACCESS replaces the trustee's explicit
/// entries, DENY_ACCESS adds a denial, REVOKE_ACCESS removes the trustee's explicit entries. The
/// result is in Windows' order: explicit denials, explicit grants, inherited entries.
ErrorCode setEntriesInAcl(std::uint32_t count, const ExplicitAccess* entries, const void* oldAcl, PACL* newAcl) noexcept;

/// One entry of a binary access list, read back (for checks and diagnostics).
struct AccessEntry {
    std::uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
    std::uint8_t flags = 0;
    std::uint32_t mask = 0;
    std::string sid;
};
/// The entries of a binary access list in order; false for a malformed list.
bool readAccessList(const void* acl, std::vector<AccessEntry>& entries) noexcept;

/// GENERIC_MAPPING: the specific rights each generic right stands for.
struct GenericMapping {
    std::uint32_t genericRead = 0;
    std::uint32_t genericWrite = 0;
    std::uint32_t genericExecute = 0;
    std::uint32_t genericAll = 0;
};
/// The mapping of files and folders.
inline constexpr GenericMapping fileGenericMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                                   FILE_ALL_ACCESS};

/// MapGenericMask: the generic rights of the mask replaced by the specific ones they stand for.
void mapGenericMask(std::uint32_t& mask, const GenericMapping& mapping) noexcept;

/// AccessCheck: whether the descriptor (as getNamedSecurityInfo hands it out, with its owner and
/// access list) grants the token every right of `desiredAccess`. The token is an impersonation
/// token with TOKEN_QUERY; it stands for its user, its groups and Everyone. As on Windows, the
/// entries are taken in order (entries only for what inherits them are skipped): a denial of a
/// right not yet granted refuses, grants add up until every right is granted; the owner holds
/// READ_CONTROL and WRITE_DAC whatever the list says; no list grants everything, an empty one
/// nothing; the generic rights in the entries are mapped. `accessStatus` tells the outcome and
/// `grantedAccess` holds the desired rights when granted (0, with ERROR_ACCESS_DENIED as the last
/// error, when refused). The call itself fails (false) for a primary token
/// (ERROR_NO_IMPERSONATION_TOKEN), a handle without TOKEN_QUERY (ERROR_ACCESS_DENIED), generic
/// rights left in `desiredAccess` (ERROR_GENERIC_NOT_MAPPED), MAXIMUM_ALLOWED (not supported:
/// ERROR_INVALID_PARAMETER) and a descriptor that is not self-relative or has a malformed list
/// (ERROR_INVALID_SECURITY_DESCR).
bool accessCheck(PSECURITY_DESCRIPTOR securityDescriptor, Handle clientToken, std::uint32_t desiredAccess,
                 const GenericMapping& mapping, std::uint32_t& grantedAccess, bool& accessStatus) noexcept;

} // namespace oslayer

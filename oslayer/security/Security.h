#pragma once
// Security identifiers (SIDs) and access tokens.
//
// A SID is the binary structure Windows uses (revision, sub-authority count, 6-byte identifier
// authority, sub-authorities), reached through a PSID. Which SID an account has, and which account
// the calling process runs as, is oslayer/security/Accounts.h.
//
// A token belongs to a process or to a signed-in user: its user's SID, its groups, whether it is
// elevated (root on this host, or seeded), its session, and, for a user whose administrator rights
// are split, the linked token (the full, elevated token of a filtered one). Tokens are kernel
// objects named by handles and carry the access rights they were opened with, so a query through
// a handle without TOKEN_QUERY, or a duplication without TOKEN_DUPLICATE, fails with
// ERROR_ACCESS_DENIED as on Windows. A token without a linked token answers TokenLinkedToken with
// ERROR_NO_SUCH_LOGON_SESSION. A process running as LocalSystem is elevated.

#include "oslayer/security/Accounts.h"
#include "oslayer/Handles.h"
#include "oslayer/processes/Processes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oslayer {

using PSID = void*;
/// An access list and a security descriptor, in Windows' binary layouts (AccessLists.h,
/// SecurityDescriptors.h).
using PACL = void*;
using PSECURITY_DESCRIPTOR = void*;

struct SidIdentifierAuthority {
    std::array<std::uint8_t, 6> value{};
};

inline constexpr SidIdentifierAuthority SECURITY_NT_AUTHORITY{{0, 0, 0, 0, 0, 5}};
inline constexpr std::uint32_t SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr std::uint32_t SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr std::uint32_t DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr std::uint32_t DOMAIN_ALIAS_RID_USERS = 545;
inline constexpr std::uint8_t SID_MAX_SUB_AUTHORITIES = 15;

/// AllocateAndInitializeSid: a SID with `count` (1..8) of the sub-authorities, to be released with
/// freeSid. False with ERROR_INVALID_PARAMETER for a bad count.
bool allocateAndInitializeSid(const SidIdentifierAuthority& authority, std::uint8_t count, std::uint32_t sub0,
                              std::uint32_t sub1, std::uint32_t sub2, std::uint32_t sub3, std::uint32_t sub4,
                              std::uint32_t sub5, std::uint32_t sub6, std::uint32_t sub7, PSID& sid) noexcept;
/// FreeSid: nullptr on success; the SID itself with ERROR_INVALID_PARAMETER when it does not come from
/// allocateAndInitializeSid or was freed already.
PSID freeSid(PSID sid) noexcept;
/// IsValidSid: a readable structure with revision 1 and at most 15 sub-authorities.
bool isValidSid(const void* sid) noexcept;
/// GetLengthSid: the SID's size in bytes (8 + 4 per sub-authority).
std::uint32_t getLengthSid(const void* sid) noexcept;
/// CopySid: false with ERROR_INSUFFICIENT_BUFFER when the destination is too small, or
/// ERROR_INVALID_SID for an invalid source.
bool copySid(std::uint32_t destinationLength, PSID destination, const void* source) noexcept;
bool equalSid(const void* left, const void* right) noexcept;
/// ConvertSidToStringSidA: the "S-1-..." text in a block to be released with localFree. False with
/// ERROR_INVALID_SID for an invalid SID.
bool convertSidToStringSid(const void* sid, char*& text) noexcept;
/// ConvertStringSidToSidA: the binary SID in a block to be released with localFree. False with
/// ERROR_INVALID_SID for a text that is not a SID.
bool convertStringSidToSid(const char* text, PSID& sid) noexcept;

// Token access rights.
inline constexpr std::uint32_t TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr std::uint32_t TOKEN_DUPLICATE = 0x0002;
inline constexpr std::uint32_t TOKEN_IMPERSONATE = 0x0004;
inline constexpr std::uint32_t TOKEN_QUERY = 0x0008;
inline constexpr std::uint32_t TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr std::uint32_t TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr std::uint32_t TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr std::uint32_t TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr std::uint32_t TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr std::uint32_t TOKEN_ALL_ACCESS = 0x000F01FF;

enum SecurityImpersonationLevel { SecurityAnonymous = 0, SecurityIdentification = 1, SecurityImpersonation = 2, SecurityDelegation = 3 };
enum TokenType { TokenPrimary = 1, TokenImpersonation = 2 };
enum TokenInformationClass {
    TokenUser = 1,
    TokenGroups = 2,
    TokenSessionId = 12,
    TokenLinkedToken = 19,
    TokenElevation = 20
};

inline constexpr std::uint32_t SE_GROUP_MANDATORY = 0x00000001;
inline constexpr std::uint32_t SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr std::uint32_t SE_GROUP_ENABLED = 0x00000004;

struct SecurityAttributes {
    void* securityDescriptor = nullptr;
    bool inheritHandle = false;
};

struct SidAndAttributes {
    PSID sid = nullptr;
    std::uint32_t attributes = 0;
};

/// TokenUser information: the record, followed in the same buffer by the SID it points to.
struct TokenUserInformation {
    SidAndAttributes user;
};

/// TokenGroups information: the count and the records (as many as the count says, the array runs
/// on past its declared size), followed in the same buffer by the SIDs they point to.
struct TokenGroupsInformation {
    std::uint32_t groupCount = 0;
    SidAndAttributes groups[1];
};

struct TokenElevationInformation {
    std::uint32_t tokenIsElevated = 0;
};

/// TokenLinkedToken information: a new handle (TOKEN_ALL_ACCESS, an impersonation token) that the
/// caller closes.
struct TokenLinkedTokenInformation {
    Handle linkedToken = NULL_HANDLE;
};

/// What a token says about its holder.
struct TokenIdentity {
    std::string userSid;
    bool elevated = false;
    std::uint32_t sessionId = 0;
    /// Group SIDs; empty: the groups every token of its kind has (defaultGroups).
    std::vector<std::string> groups;
    /// The linked token, or none.
    std::shared_ptr<const TokenIdentity> linked;
};

/// The groups of a token without seeded ones: BUILTIN\Users, and BUILTIN\Administrators when the
/// token is elevated or is LocalSystem's.
std::vector<std::string> defaultGroups(const std::string& userSid, bool elevated);

/// A new token handle for the identity (TOKEN_ALL_ACCESS unless asked otherwise), for the layer's
/// own token sources (the session user's token, for one).
Handle createTokenHandle(TokenIdentity identity, TokenType type, std::uint32_t desiredAccess = TOKEN_ALL_ACCESS);

/// OpenProcessToken: the process handle needs PROCESS_QUERY_INFORMATION or
/// PROCESS_QUERY_LIMITED_INFORMATION (ERROR_ACCESS_DENIED otherwise); a failure seeded for the process
/// ("openProcessToken") is answered as seeded.
bool openProcessToken(Handle process, std::uint32_t desiredAccess, Handle& token) noexcept;

/// CreateProcessWithTokenW: starts a program as the token's user, from a Windows command line as
/// createProcess does (oslayer/processes/Processes.h); the environment is always the caller's (`environment`
/// must be null). The token needs TOKEN_QUERY, TOKEN_DUPLICATE and TOKEN_ASSIGN_PRIMARY
/// (ERROR_ACCESS_DENIED otherwise). On this host a caller running as root starts the program with
/// the host ids of the token's user (ERROR_NONE_MAPPED when the SID is no host account); any other
/// caller cannot change ids and starts it with its own. The new process is elevated as the token is.
bool createProcessWithToken(Handle token, std::uint32_t logonFlags, const std::string& applicationName,
                            const std::string& commandLine, std::uint32_t creationFlags, const void* environment,
                            const std::string& currentDirectory, ProcessInformation& information) noexcept;

/// DuplicateTokenEx: a new token of the same identity; the source handle needs TOKEN_DUPLICATE.
bool duplicateTokenEx(Handle token, std::uint32_t desiredAccess, const SecurityAttributes* attributes,
                      SecurityImpersonationLevel level, TokenType type, Handle& newToken) noexcept;

/// GetTokenInformation for TokenUser, TokenGroups, TokenSessionId, TokenLinkedToken and
/// TokenElevation; the handle needs TOKEN_QUERY.
/// A buffer that is too small (or null) fails with ERROR_INSUFFICIENT_BUFFER and `returnLength` set
/// to the size needed; another class fails with ERROR_INVALID_PARAMETER.
bool getTokenInformation(Handle token, TokenInformationClass informationClass, void* buffer,
                         std::uint32_t length, std::uint32_t& returnLength) noexcept;

} // namespace oslayer

#pragma once
// Starting a program for the user signed in at the console: the session user's token
// (WTSQueryUserToken), the user's environment block (CreateEnvironmentBlock,
// DestroyEnvironmentBlock) and the start with a primary token (CreateProcessAsUserW).
//
// The console session's user is the calling process's host user, with the default groups and no
// linked token, unless a machine root seeds it (the "sessionUsers" entry of the "processes"
// document, by session id): its SID, its groups, and the linked token of a user whose administrator
// rights are split (the full token: its own SID, groups and elevation). Only an elevated caller
// (a service, as on Windows) may ask for a session's token.
//
// An environment block is the user's own: USERNAME, USERPROFILE, HOME, USER, LOGNAME and PATH from
// the host account (USERNAME "SYSTEM" and no home for LocalSystem), then the variables a machine
// root seeds for that SID (the "environments" document), and, when asked to inherit, the caller's
// variables first. The block is UTF-16, "NAME=value" texts each ended by a zero, the whole ended by
// one more zero.

#include "oslayer/Handles.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oslayer {

inline constexpr std::uint32_t DETACHED_PROCESS = 0x00000008;
inline constexpr std::uint32_t NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr std::uint32_t CREATE_UNICODE_ENVIRONMENT = 0x00000400;

/// STARTUPINFOW, as far as a start as another user reads it.
struct StartupInfo {
    std::uint32_t size = sizeof(StartupInfo);
    /// The window station and desktop, e.g. "WinSta0\\Default"; empty: the caller's.
    std::string desktop;
};

/// WTSQueryUserToken: a primary token (TOKEN_ALL_ACCESS) of the session's user. False with
/// ERROR_PRIVILEGE_NOT_HELD for a caller that is not elevated, ERROR_NO_TOKEN for the session id
/// NO_CONSOLE_SESSION or one that is neither the active console session nor seeded.
bool wtsQueryUserToken(SessionId session, Handle& token) noexcept;

/// CreateEnvironmentBlock: the token's user's variables (the token needs TOKEN_QUERY), to be
/// released with destroyEnvironmentBlock.
bool createEnvironmentBlock(void*& environment, Handle token, bool inherit) noexcept;
/// DestroyEnvironmentBlock: false with ERROR_INVALID_PARAMETER for a block that is not a live one.
bool destroyEnvironmentBlock(void* environment) noexcept;

/// CreateProcessAsUserW: starts a program as the token's user from a Windows command line as
/// createProcess does. The token must be a primary token (ERROR_BAD_TOKEN_TYPE) with TOKEN_QUERY,
/// TOKEN_DUPLICATE and TOKEN_ASSIGN_PRIMARY (ERROR_ACCESS_DENIED). The environment is the block
/// given (UTF-16 with CREATE_UNICODE_ENVIRONMENT, else single bytes) or, when null, the caller's.
/// The new process is elevated as the token is, so a program seeded as needing elevation fails
/// with its error for a token that is not. Ids change as for createProcessWithToken.
bool createProcessAsUser(Handle token, const std::string& applicationName, const std::string& commandLine,
                         std::uint32_t creationFlags, const void* environment, const std::string& currentDirectory,
                         const StartupInfo& startupInfo, ProcessInformation& information) noexcept;

} // namespace oslayer

#pragma once
// The privileges of the process (LookupPrivilegeValueW, AdjustTokenPrivileges).
//
// Privileges are held per process: every known privilege when elevated (root), the ordinary user's
// few otherwise, or the list the machine seed "security" gives in "heldPrivileges". They start
// disabled; enabling one that is not held succeeds with the last error ERROR_NOT_ALL_ASSIGNED
// (1300), as on Windows.

#include "oslayer/Handles.h"

#include <cstdint>
#include <string>

namespace oslayer {

struct Luid {
    std::uint32_t lowPart = 0;
    std::int32_t highPart = 0;
};

inline constexpr std::uint32_t SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr std::uint32_t SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr std::uint32_t SE_PRIVILEGE_REMOVED = 0x00000004;

struct LuidAndAttributes {
    Luid luid;
    std::uint32_t attributes = 0;
};

/// TOKEN_PRIVILEGES with room for one privilege, the form in which callers adjust one at a time.
struct TokenPrivileges {
    std::uint32_t privilegeCount = 0;
    LuidAndAttributes privileges[1];
};

/// LookupPrivilegeValueW on the local system (`systemName` empty): false with
/// ERROR_NO_SUCH_PRIVILEGE for an unknown name.
bool lookupPrivilegeValue(const std::string& systemName, const std::string& name, Luid& luid) noexcept;

/// AdjustTokenPrivileges for the process's own token: the handle must be open (ERROR_INVALID_HANDLE
/// otherwise). Success with the last error ERROR_SUCCESS, or ERROR_NOT_ALL_ASSIGNED when a
/// privilege that the process does not hold was asked to be enabled (nothing is changed for it).
bool adjustTokenPrivileges(Handle token, bool disableAllPrivileges, const TokenPrivileges* newState,
                           std::uint32_t bufferLength, TokenPrivileges* previousState,
                           std::uint32_t* returnLength) noexcept;

/// Whether the process holds the privilege, and whether it is enabled now (for checks).
bool isPrivilegeHeld(const std::string& name);
bool isPrivilegeEnabled(const std::string& name);

} // namespace oslayer

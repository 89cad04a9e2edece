#pragma once
// The machine's accounts as security identifiers: the host's accounts, the well-known SIDs, and the
// account the calling process runs as.
//
// The host's accounts map to SIDs of the layer's own machine domain: uid N is
// "S-1-5-21-1520546742-2836411387-3170957216-N". The well-known SIDs (BUILTIN\Users S-1-5-32-545,
// BUILTIN\Administrators S-1-5-32-544, LocalSystem S-1-5-18) are spelled as on Windows.
//
// The calling process runs as its host user, or as LocalSystem when it was started as a service
// (oslayer/processes/ServiceControl.h) or by a process running as LocalSystem, as Windows' tokens are
// inherited: the account travels to children in the environment variable ORV_PROCESS_ACCOUNT,
// which a start with another user's token replaces.

#include <optional>
#include <string>

#include <sys/types.h>

namespace oslayer {

inline constexpr const char* usersGroupSid = "S-1-5-32-545";
inline constexpr const char* administratorsGroupSid = "S-1-5-32-544";
inline constexpr const char* localSystemSid = "S-1-5-18";

/// The SID of a host account, in string form.
std::string sidForUid(uid_t uid);
/// The SID of the calling process's user: LocalSystem when it runs as LocalSystem, else its real
/// uid's, in string form.
std::string currentUserSid();
/// The variable that names the account a process runs as ("S-1-5-18": LocalSystem).
inline constexpr const char* processAccountVariable = "ORV_PROCESS_ACCOUNT";
/// Whether the calling process runs as LocalSystem (its ORV_PROCESS_ACCOUNT says so).
bool currentProcessIsLocalSystem();
/// The host account of a SID of the machine domain (LocalSystem is root); nothing for another SID.
std::optional<uid_t> uidForSid(const std::string& sid);

} // namespace oslayer

#pragma once
// Seeding the machine's users (oslayer/processes/UserSessions.h): who is signed in to a session, with the
// linked token of a split administrator, and the variables of a user's environment block.

#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oslayer {

/// The user signed in to a session, and the linked token of a split administrator.
struct SessionUser {
    std::string userSid;
    std::vector<std::string> groups; ///< empty: the default groups
    /// The full token of a user whose administrator rights are split.
    std::optional<TokenIdentity> linked;
};

/// Seeds the session's user (nothing: the host's again). Throws std::runtime_error without a
/// machine root.
void seedSessionUser(SessionId session, const std::optional<SessionUser>& user);
/// Seeds variables of a user's environment block. Throws std::runtime_error without a machine root.
void seedUserEnvironment(const std::string& userSid, const std::map<std::string, std::string>& variables);

} // namespace oslayer

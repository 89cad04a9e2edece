#pragma once
// What the layer's starts as another account need of the accounts: the host ids to run with.

#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

namespace oslayer::internals {

/// The host user and group ids a token's user runs with; nothing (ERROR_NONE_MAPPED) for a SID that
/// is no host account.
std::optional<std::pair<uid_t, gid_t>> hostIdentity(const std::string& userSid);

} // namespace oslayer::internals

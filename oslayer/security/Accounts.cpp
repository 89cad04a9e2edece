/*
 * Turns host uids into SID text and back by adding or stripping the uid as the last part of the
 * machine domain's SID. LocalSystem bypasses that scheme: an environment variable read afresh at
 * each call selects it, and its SID leads back to uid 0. hostIdentity builds on the reverse step
 * and adds the primary group.
 */
#include "oslayer/security/Accounts.h"
#include "oslayer/security/AccountsInternal.h"

#include "oslayer/WinError.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace oslayer {

namespace {

// The layer's machine domain: the sub-authorities every host account's SID starts with.
constexpr const char* machineDomain = "S-1-5-21-1520546742-2836411387-3170957216";

} // namespace

std::string sidForUid(uid_t uid)
{
    return std::string(machineDomain) + '-' + std::to_string(uid);
}

bool currentProcessIsLocalSystem()
{
    const char* account = std::getenv(processAccountVariable);
    return account != nullptr && std::strcmp(account, localSystemSid) == 0;
}

std::string currentUserSid()
{
    return currentProcessIsLocalSystem() ? std::string(localSystemSid) : sidForUid(::getuid());
}

std::optional<uid_t> uidForSid(const std::string& sid)
{
    if (sid == localSystemSid) {
        return 0;
    }
    const std::string prefix = std::string(machineDomain) + '-';
    if (sid.size() <= prefix.size() || sid.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const std::string number = sid.substr(prefix.size());
    // Ten digits hold every 32-bit value, and the bound keeps std::stoull from throwing on an
    // overlong number.
    if (number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(number);
    // 4294967295 is (uid_t)-1, which POSIX calls take as "no id", so 4294967294 is the largest uid
    // accepted.
    if (value > 0xFFFFFFFEULL) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

namespace internals {

std::optional<std::pair<uid_t, gid_t>> hostIdentity(const std::string& userSid)
{
    const auto uid = uidForSid(userSid);
    if (!uid) {
        setLastError(ERROR_NONE_MAPPED);
        return std::nullopt;
    }
    // Without a password entry the group id falls back to the uid's number: uid 1000 runs with
    // group 1000.
    gid_t gid = static_cast<gid_t>(*uid);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        gid = entry.pw_gid;
    }
    return std::make_pair(*uid, gid);
}

} // namespace internals

} // namespace oslayer

/*
 * Models the privileges of the process as two sets of names: those it holds and those enabled now.
 * The held set is worked out afresh for each call that needs it, from the machine seed or the
 * effective user id, while the enabled set lives in one process-wide object behind a mutex. A
 * caller turns a name into a Luid with lookupPrivilegeValue, passes it to adjustTokenPrivileges
 * and reads the last error for the outcome. The state belongs to the process, so calls made with
 * different token handles change the same set.
 */
#include "oslayer/security/Privileges.h"

#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/WinError.h"

#include <Poco/JSON/Array.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>

#include <unistd.h>

namespace oslayer {
namespace {

// ---- privileges --------------------------------------------------------------------------------

struct KnownPrivilege {
    const char* name;
    std::uint32_t luid;
};

// The locally unique identifiers Windows assigns to its privileges.
constexpr KnownPrivilege knownPrivileges[] = {
    {"SeCreateTokenPrivilege", 2},         {"SeAssignPrimaryTokenPrivilege", 3}, {"SeLockMemoryPrivilege", 4},
    {"SeIncreaseQuotaPrivilege", 5},       {"SeMachineAccountPrivilege", 6},     {"SeTcbPrivilege", 7},
    {"SeSecurityPrivilege", 8},            {"SeTakeOwnershipPrivilege", 9},      {"SeLoadDriverPrivilege", 10},
    {"SeSystemProfilePrivilege", 11},      {"SeSystemtimePrivilege", 12},        {"SeProfileSingleProcessPrivilege", 13},
    {"SeIncreaseBasePriorityPrivilege", 14}, {"SeCreatePagefilePrivilege", 15},  {"SeCreatePermanentPrivilege", 16},
    {"SeBackupPrivilege", 17},             {"SeRestorePrivilege", 18},           {"SeShutdownPrivilege", 19},
    {"SeDebugPrivilege", 20},              {"SeAuditPrivilege", 21},             {"SeSystemEnvironmentPrivilege", 22},
    {"SeChangeNotifyPrivilege", 23},       {"SeRemoteShutdownPrivilege", 24},    {"SeUndockPrivilege", 25},
    {"SeSyncAgentPrivilege", 26},          {"SeEnableDelegationPrivilege", 27},  {"SeManageVolumePrivilege", 28},
    {"SeImpersonatePrivilege", 29},        {"SeCreateGlobalPrivilege", 30},      {"SeTrustedCredManAccessPrivilege", 31},
    {"SeRelabelPrivilege", 32},            {"SeIncreaseWorkingSetPrivilege", 33}, {"SeTimeZonePrivilege", 34},
    {"SeCreateSymbolicLinkPrivilege", 35}, {"SeDelegateSessionUserImpersonatePrivilege", 36},
};

// SeChangeNotifyPrivilege is the one name here that is also in enabledByDefault, so an unseeded
// process without root starts with just that one enabled.
constexpr const char* ordinaryUserPrivileges[] = {"SeShutdownPrivilege", "SeChangeNotifyPrivilege",
                                                  "SeUndockPrivilege", "SeIncreaseWorkingSetPrivilege",
                                                  "SeTimeZonePrivilege"};
constexpr const char* enabledByDefault[] = {"SeChangeNotifyPrivilege", "SeCreateGlobalPrivilege",
                                            "SeImpersonatePrivilege"};

// Turns the low part of a Luid back into a name, since the sets are kept by name. For example, 20
// gives SeDebugPrivilege, while 1 is not in the table and gives nullptr.
const char* privilegeName(std::uint32_t luid)
{
    for (const KnownPrivilege& privilege : knownPrivileges) {
        if (privilege.luid == luid) {
            return privilege.name;
        }
    }
    return nullptr;
}

// The seed's list replaces the host's answer completely, so an empty list means that nothing is
// held.
std::set<std::string> heldPrivileges()
{
    try {
        const Poco::JSON::Object::Ptr seed = seeds::readSeed("security");
        if (!seed.isNull() && seed->has("heldPrivileges")) {
            std::set<std::string> held;
            const Poco::JSON::Array::Ptr names = seed->getArray("heldPrivileges");
            for (std::size_t i = 0; names && i < names->size(); ++i) {
                // An element that cannot be converted to a string throws, which drops the names
                // gathered so far and falls through to the host's answer. Names go in as spelled,
                // and later lookups in the set are case-sensitive.
                held.insert(names->getElement<std::string>(static_cast<unsigned>(i)));
            }
            return held;
        }
    } catch (...) {
        // An unreadable seed gives the host's answer.
    }
    std::set<std::string> held;
    if (::geteuid() == 0) {
        for (const KnownPrivilege& privilege : knownPrivileges) {
            held.insert(privilege.name);
        }
    } else {
        held.insert(std::begin(ordinaryUserPrivileges), std::end(ordinaryUserPrivileges));
    }
    return held;
}

// The mutex guards the enabled set, its first filling included; hold it for as long as a reference
// to the set is in use.
struct PrivilegeState {
    std::mutex mutex;
    std::optional<std::set<std::string>> enabled; // filled on first use
};

PrivilegeState& privilegeState()
{
    static PrivilegeState state;
    return state;
}

/// The enabled set, under the state's mutex.
std::set<std::string>& enabledPrivileges(PrivilegeState& state, const std::set<std::string>& held)
{
    // A missing set means not yet filled, while a present but empty one means everything was
    // disabled. Keeping the two apart stops the defaults from coming back after a call with
    // disableAllPrivileges.
    if (!state.enabled) {
        state.enabled.emplace();
        for (const char* name : enabledByDefault) {
            if (held.count(name) != 0) {
                state.enabled->insert(name);
            }
        }
    }
    return *state.enabled;
}

// Both sets are asked because the held set follows the seed while the enabled set keeps its names:
// one that is no longer held counts as disabled.
bool privilegeEnabled(const std::string& name)
{
    const std::set<std::string> held = heldPrivileges();
    PrivilegeState& state = privilegeState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return held.count(name) != 0 && enabledPrivileges(state, held).count(name) != 0;
}

} // namespace

bool lookupPrivilegeValue(const std::string& systemName, const std::string& name, Luid& luid) noexcept
{
    if (!systemName.empty()) {
        setLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    for (const KnownPrivilege& privilege : knownPrivileges) {
        // The lengths must match first, because std::equal is given no end for the second range
        // and would run past a shorter table name. The casts are needed since std::tolower is
        // undefined for negative char values.
        if (name.size() == std::strlen(privilege.name) &&
            std::equal(name.begin(), name.end(), privilege.name, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            luid = Luid{privilege.luid, 0};
            setLastError(ERROR_SUCCESS);
            return true;
        }
    }
    setLastError(ERROR_NO_SUCH_PRIVILEGE);
    return false;
}

bool adjustTokenPrivileges(Handle token, bool disableAllPrivileges, const TokenPrivileges* newState,
                           std::uint32_t bufferLength, TokenPrivileges* previousState, std::uint32_t* returnLength) noexcept
{
    try {
        if (lookupHandle(token) == nullptr) {
            return false; // the last error is ERROR_INVALID_HANDLE
        }
        // With disableAllPrivileges the new state is not read and may be null. Otherwise the
        // structure has room for one entry, so a larger count is refused before the array is
        // touched; a count of 0 is valid and changes nothing.
        if (!disableAllPrivileges && (newState == nullptr || newState->privilegeCount > 1)) {
            setLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // Checked before any change, so a caller told that its buffer is too short can retry with
        // the enabled set still as it was.
        if (previousState != nullptr && bufferLength < sizeof(TokenPrivileges)) {
            if (returnLength != nullptr) {
                *returnLength = sizeof(TokenPrivileges);
            }
            setLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        const std::set<std::string> held = heldPrivileges();
        PrivilegeState& state = privilegeState();
        const std::lock_guard<std::mutex> lock(state.mutex);
        std::set<std::string>& enabled = enabledPrivileges(state, held);
        if (disableAllPrivileges) {
            enabled.clear();
            setLastError(ERROR_SUCCESS);
            return true;
        }
        bool allAssigned = true;
        if (newState->privilegeCount == 1) {
            const LuidAndAttributes& change = newState->privileges[0];
            const char* name = change.luid.highPart == 0 ? privilegeName(change.luid.lowPart) : nullptr;
            if (previousState != nullptr) {
                previousState->privilegeCount = 1;
                previousState->privileges[0].luid = change.luid;
                // Recorded before the change below, so that passing this structure back later as
                // the new state restores the earlier setting.
                previousState->privileges[0].attributes =
                    name != nullptr && enabled.count(name) != 0 ? SE_PRIVILEGE_ENABLED : 0;
                if (returnLength != nullptr) {
                    *returnLength = sizeof(TokenPrivileges);
                }
            }
            // An unknown or unheld privilege is skipped whether it was to be enabled or disabled.
            // An unseeded ordinary user asking for luid 20 gets true with ERROR_NOT_ALL_ASSIGNED,
            // so callers must read the last error even on success.
            if (name == nullptr || held.count(name) == 0) {
                allAssigned = false;
            } else if ((change.attributes & SE_PRIVILEGE_ENABLED) != 0) {
                enabled.insert(name);
            } else {
                enabled.erase(name);
            }
        }
        setLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool isPrivilegeHeld(const std::string& name)
{
    return heldPrivileges().count(name) != 0;
}

bool isPrivilegeEnabled(const std::string& name)
{
    return privilegeEnabled(name);
}

} // namespace oslayer

/*
 * Changes owners and access lists of files and folders, and predicts from access lists whether a
 * file can be replaced. Granting a group access merges one entry into the path's present list and
 * writes the result back with the group as owner. If that write fails, it is tried once more with
 * two privileges enabled in the process token. Those privileges are shared by the whole process,
 * so a mutex-guarded count per privilege name decides when the token is really changed. Windows
 * allocations and handles go into owning wrappers soon after the call that yields them, so the
 * throwing paths release them too.
 */
#include "foundation/windows/AccessControl.h"

#include "foundation/files/FileOperations.h"
#include "foundation/ScopedAction.h"
#include "foundation/StringUtils.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"
#include "oslayer/Memory.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/WinError.h"

#include <exception>
#include <filesystem>
#include <map>
#include <mutex>

namespace holvex::file_system {
namespace {

using error_handling::TracedError;

constexpr std::uint32_t groupAccessRights = 0xC0010040; // GENERIC_READ | GENERIC_WRITE | DELETE | FILE_DELETE_CHILD
constexpr std::uint32_t inheritedByFilesAndFolders = oslayer::OBJECT_INHERIT_ACE | oslayer::CONTAINER_INHERIT_ACE;

// Holds enables minus disables for each privilege name. A name whose count returns to zero is
// removed, so an entry present between calls has a count other than zero; a disable that comes
// first is counted as -1.
struct PrivilegeCounts {
    std::mutex mutex;
    std::map<std::string, int> counts;
};

PrivilegeCounts& privilegeCounts()
{
    static PrivilegeCounts counts;
    return counts;
}

// Windows applies just the parts named in this mask and ignores the other arguments. No flag here
// selects the primary group, so the group SID that setSecurity() passes along does not change it.
std::uint32_t securityInformation(SecurityFlag flags)
{
    std::uint32_t information = 0;
    if (hasFlag(flags, SecurityFlag::ProtectDacl)) {
        information |= oslayer::PROTECTED_DACL_SECURITY_INFORMATION;
    }
    if (hasFlag(flags, SecurityFlag::SetDacl)) {
        information |= oslayer::DACL_SECURITY_INFORMATION;
    }
    if (hasFlag(flags, SecurityFlag::SetOwner)) {
        information |= oslayer::OWNER_SECURITY_INFORMATION;
    }
    return information;
}

void setSecurity(const std::string& path, const oslayer::PSID& groupSid, const oslayer::PACL& acl, SecurityFlag flags,
                 const oslayer::PSID& ownerSid)
{
    const oslayer::ErrorCode error = oslayer::setNamedSecurityInfo(path, oslayer::SE_FILE_OBJECT, securityInformation(flags),
                                                                   ownerSid, groupSid, acl, nullptr);
    if (error != oslayer::ERROR_SUCCESS) {
        throw TracedError(fmt::format("Setting new ACL for '{}' failed, error log: {}", path, error));
    }
}

/// Whether the path's access list grants the token the rights; nothing when it cannot be read.
fundamentals::Optional<bool> grants(const std::string& path, oslayer::Handle token, std::uint32_t rights)
{
    oslayer::PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The access check needs the owner and the group in the descriptor besides the access list, so
    // all three are read.
    const oslayer::ErrorCode error = oslayer::getNamedSecurityInfo(
        path, oslayer::SE_FILE_OBJECT,
        oslayer::OWNER_SECURITY_INFORMATION | oslayer::GROUP_SECURITY_INFORMATION | oslayer::DACL_SECURITY_INFORMATION,
        nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (error != oslayer::ERROR_SUCCESS) {
        // A file not written yet has nothing to tell.
        if (!file_system::isMissingEntry(error)) {
            logging::logDebug("Cannot read the access list of '{}': {}", path, oslayer::errorMessage(error));
        }
        return {};
    }
    const operating_system::UniqueLocalMemory held(descriptor);
    std::uint32_t granted = 0;
    bool status = false;
    // The rights asked for must be specific or standard ones, such as DELETE: the check does not
    // translate generic rights in the request. The mapping serves the generic rights found in the
    // list's entries.
    if (!oslayer::accessCheck(descriptor, token, rights, oslayer::fileGenericMapping, granted, status)) {
        logging::logDebug("Cannot check the access to '{}': {}", path, oslayer::errorMessage(oslayer::getLastError()));
        return {};
    }
    // The call's own result says only that the check could be made; the verdict is in status.
    return status;
}

void changeToken(oslayer::Handle token, const oslayer::Luid& luid, bool enable)
{
    oslayer::TokenPrivileges privileges;
    privileges.privilegeCount = 1;
    privileges.privileges[0].luid = luid;
    privileges.privileges[0].attributes = enable ? oslayer::SE_PRIVILEGE_ENABLED : 0;
    if (!oslayer::adjustTokenPrivileges(token, false, &privileges, sizeof privileges, nullptr, nullptr)) {
        throw TracedError(fmt::format("Failed to adjust token privileges: {}", oslayer::getLastError()));
    }
    // Windows reports success even when the token does not hold the privilege, and tells so only
    // through the last error. It must therefore be read before another system call can replace it.
    if (oslayer::getLastError() == oslayer::ERROR_NOT_ALL_ASSIGNED) {
        throw TracedError(
            fmt::format("The token failed to receive the specified privilege: {}", oslayer::ERROR_NOT_ALL_ASSIGNED));
    }
}

} // namespace

// The two sub-authorities, 32 for the built-in domain and 545 for its users, give S-1-5-32-545.
// Using the SID avoids the group's name, which differs with the language of the Windows
// installation.
operating_system::UniqueSid createUsersGroupSid()
{
    oslayer::PSID sid = nullptr;
    if (!oslayer::allocateAndInitializeSid(oslayer::SECURITY_NT_AUTHORITY, 2, oslayer::SECURITY_BUILTIN_DOMAIN_RID,
                                           oslayer::DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, sid) ||
        sid == nullptr) {
        throw TracedError(fmt::format("Error while initializing users SID - GetLastError(): {}", oslayer::getLastError()));
    }
    return operating_system::UniqueSid(sid);
}

fundamentals::Optional<std::string> sidToString(const oslayer::PSID& sid)
{
    char* text = nullptr;
    if (sid == nullptr || !oslayer::convertSidToStringSid(sid, text)) {
        logging::logError("Failed to convert SID to string.");
        return {};
    }
    // Frees the string that Windows allocated, after the returned copy has been made.
    const operating_system::UniqueLocalMemory owner(text);
    return std::string(text);
}

operating_system::UniqueLocalMemory buildDaclWithEntry(const std::string& path, const oslayer::ExplicitAccess& entry)
{
    oslayer::PACL dacl = nullptr;
    oslayer::PSECURITY_DESCRIPTOR descriptor = nullptr;
    const oslayer::ErrorCode error = oslayer::getNamedSecurityInfo(
        path, oslayer::SE_FILE_OBJECT, oslayer::DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor);
    // The list pointer leads into the descriptor's memory, so this owner must live until the list
    // has been merged below.
    const operating_system::UniqueLocalMemory descriptorOwner(descriptor);
    // The error number is looked at first: a failed call has no list either, and its number says why.
    if (error != oslayer::ERROR_SUCCESS) {
        throw TracedError(fmt::format("There was an error while getting DACL for '{}', error code: {}", path, error));
    }
    // A null list means that everyone has full access. Merging into it would produce a list with
    // the new entry alone and shut out all other accounts, so it is refused.
    if (dacl == nullptr) {
        throw TracedError(fmt::format("There is not any DACL security information for the directory named '{}'. ", path));
    }

    std::uint32_t count = 0;
    oslayer::ExplicitAccess* explicitEntries = nullptr;
    const oslayer::ErrorCode entriesError = oslayer::getExplicitEntriesFromAcl(dacl, &count, &explicitEntries);
    const operating_system::UniqueLocalMemory entriesOwner(explicitEntries);
    if (entriesError != oslayer::ERROR_SUCCESS) {
        throw TracedError(fmt::format("There was an error while getting list of DACL entries for '{}', error code: {}",
                                      path, entriesError));
    }

    oslayer::PACL newAcl = nullptr;
    // The merged list is an allocation of its own. It stays valid after the descriptor is freed,
    // and the caller owns it.
    const oslayer::ErrorCode setError = oslayer::setEntriesInAcl(1, &entry, dacl, &newAcl);
    operating_system::UniqueLocalMemory result(newAcl);
    if (setError != oslayer::ERROR_SUCCESS) {
        throw TracedError(fmt::format("Setting entries in Acl for '{}' failed, error code: {}", path, setError));
    }
    return result;
}

void setPermissionsAndOwner(const std::string& path, const oslayer::PSID& groupSid, const oslayer::PACL& acl,
                            SecurityFlag flags, const oslayer::PSID& ownerSid)
{
    try {
        setSecurity(path, groupSid, acl, flags, ownerSid);
    } catch (const TracedError& error) {
        // A retry is made only for a change of owner, which is what the two extra privileges are
        // for; other failures go to the caller as they are.
        if (!hasFlag(flags, SecurityFlag::SetOwner)) {
            throw;
        }
        logging::logWarning("Failed to set permissions and owner of '{}' to '{:`[failed to convert]`}' SID. Will adjust "
                            "token privileges and try again. {}",
                            path, sidToString(groupSid), error.message());
        // An error from this second attempt leaves the function, so the success message below is
        // logged only when one of the attempts worked.
        adjustProcessTokenAndSetNewDacl(path, groupSid, acl, flags, ownerSid);
    }
    logging::logDebug("Successfully set the permissions or owner of '{}'.", path);
}

void grantGroupAccess(const oslayer::PSID& groupSid, const std::string& path)
{
    oslayer::ExplicitAccess entry;
    entry.accessPermissions = groupAccessRights;
    // Replaces whatever the list already held for this group, so repeated calls do not pile up
    // entries; the entries of other accounts are kept.
    entry.accessMode = oslayer::SET_ACCESS;
    entry.inheritance = inheritedByFilesAndFolders;
    entry.trustee.multipleTrustee = nullptr;
    entry.trustee.multipleTrusteeOperation = oslayer::NO_MULTIPLE_TRUSTEE;
    entry.trustee.trusteeForm = oslayer::TRUSTEE_IS_SID;
    entry.trustee.trusteeType = oslayer::TRUSTEE_IS_GROUP;
    entry.trustee.name = groupSid;

    const operating_system::UniqueLocalMemory acl = buildDaclWithEntry(path, entry);
    // A bare pointer into the memory that acl owns; acl has to outlive the call below.
    const oslayer::PACL list = acl.get();
    setPermissionsAndOwner(path, groupSid, list, SecurityFlag::SetDacl | SecurityFlag::SetOwner, groupSid);
}

// Answers false only when the access lists plainly refuse: the folder must allow adding a file,
// and the old file must be removable. A step that cannot be determined counts as allowed, so a
// true result is no promise that the replacement will succeed.
bool mayReplaceFile(const std::string& path)
{
    // The check takes an impersonation token of the process's own.
    oslayer::Handle processToken = oslayer::NULL_HANDLE;
    if (!oslayer::openProcessToken(oslayer::getCurrentProcess(), oslayer::TOKEN_QUERY | oslayer::TOKEN_DUPLICATE,
                                   processToken)) {
        logging::logDebug("Cannot open the process token: {}", oslayer::errorMessage(oslayer::getLastError()));
        return true;
    }
    const operating_system::UniqueHandle primary(processToken);
    oslayer::Handle impersonationToken = oslayer::NULL_HANDLE;
    if (!oslayer::duplicateTokenEx(primary.get(), oslayer::TOKEN_QUERY, nullptr, oslayer::SecurityImpersonation,
                                   oslayer::TokenImpersonation, impersonationToken)) {
        logging::logDebug("Cannot duplicate the process token: {}", oslayer::errorMessage(oslayer::getLastError()));
        return true;
    }
    const operating_system::UniqueHandle token(impersonationToken);
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const auto addFile = grants(folder, token.get(), oslayer::FILE_ADD_FILE);
    if (addFile.hasValue() && !addFile.value()) {
        return false;
    }
    const auto deleteFile = grants(path, token.get(), oslayer::DELETE);
    // Windows allows deletion through DELETE on the file or through FILE_DELETE_CHILD on its
    // folder, so the folder is asked only when the file refuses. A file that does not exist yet
    // gives no answer and ends here with true.
    if (!deleteFile.hasValue() || deleteFile.value()) {
        return true;
    }
    const auto deleteChild = grants(folder, token.get(), oslayer::FILE_DELETE_CHILD);
    return !deleteChild.hasValue() || deleteChild.value();
}

void adjustProcessTokenAndSetNewDacl(const std::string& path, const oslayer::PSID& groupSid, const oslayer::PACL& acl,
                                     SecurityFlag flags, const oslayer::PSID& ownerSid)
{
    oslayer::Handle tokenHandle = oslayer::NULL_HANDLE;
    if (!oslayer::openProcessToken(oslayer::getCurrentProcess(), oslayer::TOKEN_ADJUST_PRIVILEGES, tokenHandle)) {
        throw TracedError(
            fmt::format("Failed to open process token with 'adjust privileges': {}", oslayer::getLastError()));
    }
    const operating_system::UniqueHandle token(tokenHandle);

    // Only what was enabled is disabled again, so a refused enable leaves no count behind; each
    // disable is tried even when the other fails.
    bool takeOwnershipEnabled = false;
    bool restoreEnabled = false;
    // Declared after the token's owner, so it runs before the handle is closed. It also runs when
    // the second enable or the change of the path throws.
    const fundamentals::ScopedAction restore("Restore process token privileges", [&] {
        std::exception_ptr firstFailure;
        if (restoreEnabled) {
            try {
                adjustPrivilege(token.get(), u"SeRestorePrivilege", false);
            } catch (...) {
                firstFailure = std::current_exception();
            }
        }
        if (takeOwnershipEnabled) {
            adjustPrivilege(token.get(), u"SeTakeOwnershipPrivilege", false);
        }
        if (firstFailure) {
            std::rethrow_exception(firstFailure);
        }
    });
    // SeTakeOwnershipPrivilege allows changing the owner without being granted that right on the
    // object; SeRestorePrivilege allows naming an owner that is not one of the caller's own SIDs.
    adjustPrivilege(token.get(), u"SeTakeOwnershipPrivilege", true);
    takeOwnershipEnabled = true;
    adjustPrivilege(token.get(), u"SeRestorePrivilege", true);
    restoreEnabled = true;

    setSecurity(path, groupSid, acl, flags, ownerSid);
}

// Only the first enable and the last disable of a privilege reach the token. With two overlapping
// users the count goes 0, 1, 2, 1, 0: the token is changed at the first step to 1 and at the
// return to 0, while the steps between only count. Each enable that succeeds needs one matching
// disable.
void adjustPrivilege(oslayer::Handle token, const std::u16string& privilegeName, bool enable)
{
    const std::string name = fundamentals::toUtf8String(privilegeName);
    oslayer::Luid luid;
    if (!oslayer::lookupPrivilegeValue("", name, luid)) {
        throw TracedError(fmt::format("Failed to look up privilege value: {}", oslayer::getLastError()));
    }

    PrivilegeCounts& counts = privilegeCounts();
    // Held across the change of the token as well, so that count and token move together;
    // otherwise one thread's last disable could land after another thread's new enable.
    const std::lock_guard<std::mutex> lock(counts.mutex);
    auto [entry, inserted] = counts.counts.try_emplace(name, 0);
    entry->second += enable ? 1 : -1;
    const int count = entry->second;
    // A new entry always goes on to the token, also at -1, when a disable came first.
    if (!inserted && count != 0) {
        logging::logDebug("Keeping process token privilege '{}' {} (enabled count: {}).", name,
                          count > 0 ? "enabled" : "disabled", count);
        return;
    }
    logging::logDebug("{} process token privilege '{}'. Emplaced: {}, enabled count: {}.",
                      enable ? "Enabling" : "Disabling", name, inserted, count);
    try {
        changeToken(token, luid, enable);
    } catch (...) {
        // A refused enable is not held by the caller, so it must not keep the privilege counted.
        if (enable) {
            entry->second -= 1;
        }
        // Reached by a refused first enable, whose count was just taken back from 1 to 0, and by a
        // refused last disable, whose count stays lowered. Dropping the entry lets the next enable
        // ask Windows again.
        if (entry->second == 0) {
            counts.counts.erase(entry);
        }
        throw;
    }
    // The entry must not stay behind at zero: the next enable would find it, count to 1 and return
    // early without enabling anything in the token.
    if (count == 0) {
        counts.counts.erase(entry);
    }
}

// The name is the UTF-8 form under which adjustPrivilege() counts, such as SeRestorePrivilege. The
// result is a snapshot that another thread may change as soon as the lock is released.
int privilegeReferenceCount(const std::string& privilegeName)
{
    PrivilegeCounts& counts = privilegeCounts();
    const std::lock_guard<std::mutex> lock(counts.mutex);
    const auto found = counts.counts.find(privilegeName);
    return found == counts.counts.end() ? 0 : found->second;
}

} // namespace holvex::file_system

// The access check of a descriptor against a token: what AccessCheck decides from the owner and the
// access list that getNamedSecurityInfo hands out.

#include "oslayer/security/AccessLists.h"
#include "oslayer/security/AccessListsInternal.h"

#include "oslayer/security/SecurityDescriptors.h"
#include "oslayer/security/SecurityInternal.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace oslayer {

using internals::get16;
using internals::get32;
using internals::sidText;

// Each generic bit found is cleared and the specific rights it stands for are added, so rights
// already in the mask survive. With genericRead at 0x120089, a mask of 0x80000002 loses
// GENERIC_READ and becomes 0x12008B.
void mapGenericMask(std::uint32_t& mask, const GenericMapping& mapping) noexcept
{
    const std::pair<std::uint32_t, std::uint32_t> generics[] = {{GENERIC_READ, mapping.genericRead},
                                                                {GENERIC_WRITE, mapping.genericWrite},
                                                                {GENERIC_EXECUTE, mapping.genericExecute},
                                                                {GENERIC_ALL, mapping.genericAll}};
    for (const auto& [generic, specific] : generics) {
        if ((mask & generic) != 0) {
            mask = (mask & ~generic) | specific;
        }
    }
}

// The return value says only whether the check could be carried out; the verdict is in
// accessStatus. A refusal therefore returns true, with accessStatus false and ERROR_ACCESS_DENIED
// as the last error.
bool accessCheck(PSECURITY_DESCRIPTOR securityDescriptor, Handle clientToken, std::uint32_t desiredAccess,
                 const GenericMapping& mapping, std::uint32_t& grantedAccess, bool& accessStatus) noexcept
{
    try {
        grantedAccess = 0;
        accessStatus = false;
        if ((desiredAccess & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) != 0) {
            setLastError(ERROR_GENERIC_NOT_MAPPED);
            return false;
        }
        if ((desiredAccess & MAXIMUM_ALLOWED) != 0) {
            setLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        TokenIdentity identity;
        TokenType type = TokenPrimary;
        if (!internals::tokenIdentity(clientToken, TOKEN_QUERY, identity, type)) {
            return false;
        }
        if (type != TokenImpersonation) {
            setLastError(ERROR_NO_IMPERSONATION_TOKEN);
            return false;
        }
        const auto* descriptor = static_cast<const std::uint8_t*>(securityDescriptor);
        if (descriptor == nullptr || descriptor[0] != 1 || (get16(descriptor + 2) & SE_SELF_RELATIVE) == 0) {
            setLastError(ERROR_INVALID_SECURITY_DESCR);
            return false;
        }
        const std::uint16_t control = get16(descriptor + 2);
        const std::uint32_t ownerOffset = get32(descriptor + 4);
        const std::uint32_t daclOffset = get32(descriptor + 16);
        std::vector<AccessEntry> entries;
        // A clear present bit and a zero offset both count as no list. A list that is there but
        // holds no entries still counts as one, and gives nobody more than the owner's rights
        // below.
        const bool hasList = (control & SE_DACL_PRESENT) != 0 && daclOffset != 0;
        if (hasList && !readAccessList(descriptor + daclOffset, entries)) {
            setLastError(ERROR_INVALID_SECURITY_DESCR);
            return false;
        }

        std::vector<std::string> sids = identity.groups.empty() ? defaultGroups(identity.userSid, identity.elevated)
                                                                : identity.groups;
        sids.push_back(identity.userSid);
        sids.emplace_back("S-1-1-0"); // Everyone
        const auto holds = [&sids](const std::string& sid) {
            return std::find(sids.begin(), sids.end(), sid) != sids.end();
        };
        // The owner's rights are granted before the list is walked. A later denial cannot take
        // them back, because only rights not yet granted can be denied.
        std::uint32_t granted = 0;
        if (ownerOffset != 0) {
            const auto owner = sidText(descriptor + ownerOffset);
            if (owner && holds(*owner)) {
                granted |= READ_CONTROL | WRITE_DAC;
            }
        }
        bool denied = false;
        // Without a list everything asked for is granted, and the loop below has no entries to
        // visit.
        if (!hasList) {
            granted = desiredAccess;
        }
        // The first entry to settle a right wins, so order matters. For a desired 0x3, an allowed
        // 0x1 followed by a denied 0x2 is refused, while a denied 0x1 in second place changes
        // nothing.
        for (const AccessEntry& entry : entries) {
            if ((granted & desiredAccess) == desiredAccess) {
                break;
            }
            // Inherit-only entries are meant for children of the object and must not affect the
            // object itself.
            if ((entry.flags & INHERIT_ONLY_ACE) != 0 || !holds(entry.sid)) {
                continue;
            }
            // Entries may carry generic bits, while desiredAccess cannot at this point, so a copy
            // is mapped before the two are compared.
            std::uint32_t mask = entry.mask;
            mapGenericMask(mask, mapping);
            if (entry.type == ACCESS_DENIED_ACE_TYPE) {
                if ((mask & desiredAccess & ~granted) != 0) {
                    denied = true;
                    break;
                }
            } else if (entry.type == ACCESS_ALLOWED_ACE_TYPE) {
                granted |= mask;
            }
        }
        accessStatus = !denied && (granted & desiredAccess) == desiredAccess;
        // Rights are handed out all or none: a partly satisfied request reports 0.
        grantedAccess = accessStatus ? desiredAccess : 0;
        setLastError(accessStatus ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

} // namespace oslayer

/*
 * Converts the owner, group and access list of a file between the Windows binary forms and a text
 * value kept with the file. getNamedSecurityInfo builds a descriptor from that value, and
 * setNamedSecurityInfo reads it, replaces the parts asked for and writes it back. Binary lists go
 * through parseAcl into AccessEntry vectors, are sorted by canonicalOrder and leave again through
 * aclBytes. The inherited entry is not kept: it is made from the host owner at each read, so
 * writing drops entries marked as inherited. Results handed to callers are single localAlloc
 * blocks, which the caller releases with localFree.
 */
#include "oslayer/security/AccessLists.h"
#include "oslayer/security/AccessListsInternal.h"

#include "oslayer/files/FileAttributes.h"
#include "oslayer/files/FileAttributesStore.h"
#include "oslayer/machine/KeyValueLines.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/files/RedirectionTrustInternal.h"
#include "oslayer/security/SecurityDescriptors.h"
#include "oslayer/security/SecurityInternal.h"

#include <Poco/JSON/Array.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <sstream>
#include <utility>

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace oslayer {

namespace internals {

// Gives no value for a null pointer, an invalid SID or a failed conversion, so callers need just
// one test. The converted text arrives in its own block, which is copied into the string and then
// freed.
std::optional<std::string> sidText(const void* sid)
{
    if (sid == nullptr || !isValidSid(sid)) {
        return std::nullopt;
    }
    char* text = nullptr;
    if (!convertSidToStringSid(sid, text)) {
        return std::nullopt;
    }
    std::string result(text);
    localFree(text);
    return result;
}

// Reads low byte first, one byte at a time, so the address needs no alignment and the host's byte
// order does not matter: 34 12 gives 0x1234.
std::uint16_t get16(const std::uint8_t* in) { return static_cast<std::uint16_t>(in[0] | (in[1] << 8)); }
std::uint32_t get32(const std::uint8_t* in)
{
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

} // namespace internals

using internals::get16;
using internals::get32;
using internals::sidText;

namespace {

// The name under which the text is both read and written. Changing it would cut files off from the
// security already kept with them.
constexpr const char* securityName = "user.orv.security";
// The revision written to new lists; parseAcl accepts 4 as well when reading.
constexpr std::uint8_t aclRevision = 2;
constexpr std::size_t aclHeaderSize = 8;
constexpr std::size_t aceHeaderSize = 8; // type, flags, size, mask
// Set in the descriptor's control word when the list does not take the inherited entry.
constexpr std::uint16_t SE_DACL_PROTECTED = 0x1000;
// Revision at 0, control word at 2, then four 32-bit offsets at 4, 8, 12 and 16, which makes 20
// bytes.
constexpr std::size_t descriptorHeaderSize = 20;

// ---- SIDs -------------------------------------------------------------------------------------

std::vector<std::uint8_t> sidBytes(const std::string& text)
{
    // An empty result means that the text is no valid SID; a valid one has at least 8 bytes, so
    // the two cannot be confused.
    PSID sid = nullptr;
    if (!convertStringSidToSid(text.c_str(), sid)) {
        return {};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    std::vector<std::uint8_t> result(bytes, bytes + getLengthSid(sid));
    localFree(sid);
    return result;
}

// ---- binary access lists ----------------------------------------------------------------------

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value)
{
    // Overwrites bytes in place and does not grow the vector, so the caller must have made room
    // first.
    out[at] = static_cast<std::uint8_t>(value & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
// The counterpart of get32, low byte first: 0x1234 is stored as 34 12 00 00. All four bytes must
// already exist in the vector.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    }
}

/// The binary form of a list; empty when an entry's SID is not valid.
std::optional<std::vector<std::uint8_t>> aclBytes(const std::vector<AccessEntry>& entries)
{
    // The header is reserved as zeros and filled in last, because the total size is known only
    // after the entries are written.
    std::vector<std::uint8_t> out(aclHeaderSize, 0);
    for (const AccessEntry& entry : entries) {
        const std::vector<std::uint8_t> sid = sidBytes(entry.sid);
        if (sid.empty()) {
            return std::nullopt;
        }
        const std::size_t at = out.size();
        out.resize(at + aceHeaderSize + sid.size(), 0);
        out[at] = entry.type;
        out[at + 1] = entry.flags;
        // The size covers the entry header and the SID. S-1-5-18 has one sub-authority and takes
        // 12 bytes, so its entry takes 20, and a reader finds the next entry by adding that.
        put16(out, at + 2, static_cast<std::uint16_t>(aceHeaderSize + sid.size()));
        put32(out, at + 4, entry.mask);
        std::memcpy(out.data() + at + aceHeaderSize, sid.data(), sid.size());
    }
    // The list's size field has 16 bits. This limit also vouches for the narrower entry sizes and
    // the count stored here, since neither can exceed the size of the whole list.
    if (out.size() > 0xFFFF) {
        return std::nullopt;
    }
    out[0] = aclRevision;
    put16(out, 2, static_cast<std::uint16_t>(out.size()));
    put16(out, 4, static_cast<std::uint16_t>(entries.size()));
    return out;
}

// Copies the bytes into a block that the caller owns and can free with localFree. Null means that
// the allocation failed.
PACL toLocalBlock(const std::vector<std::uint8_t>& bytes)
{
    void* block = localAlloc(LPTR, bytes.size());
    if (block != nullptr) {
        std::memcpy(block, bytes.data(), bytes.size());
    }
    return block;
}

// Appends to entries as it goes, so after a failure the vector may hold the entries read before
// the bad one. The pointer must not be null; callers test that first.
bool parseAcl(const void* acl, std::vector<AccessEntry>& entries)
{
    const auto* bytes = static_cast<const std::uint8_t*>(acl);
    if (bytes[0] != aclRevision && bytes[0] != 4) {
        return false;
    }
    const std::size_t size = get16(bytes + 2);
    const std::size_t count = get16(bytes + 4);
    if (size < aclHeaderSize) {
        return false;
    }
    // At the top of each turn, at is no greater than size, which keeps the unsigned subtraction
    // size - at from wrapping. The check on aceSize preserves this for the next turn.
    std::size_t at = aclHeaderSize;
    for (std::size_t i = 0; i < count; ++i) {
        if (size - at < aceHeaderSize) {
            return false;
        }
        const std::size_t aceSize = get16(bytes + at + 2);
        // The smallest entry is 16 bytes: 8 of header and 8 for a SID without sub-authorities.
        // Only after this check may the sub-authority count in sid[1] be read.
        if (aceSize < aceHeaderSize + 8 || aceSize > size - at) {
            return false;
        }
        const std::uint8_t* sid = bytes + at + aceHeaderSize;
        // The SID's own length (8 bytes plus 4 per sub-authority) must fit the entry.
        if (aceHeaderSize + 8 + 4 * static_cast<std::size_t>(sid[1]) > aceSize) {
            return false;
        }
        // The SID is handed on only once its full length is known to lie inside the entry.
        const auto text = sidText(sid);
        if (!text) {
            return false;
        }
        entries.push_back({bytes[at], bytes[at + 1], get32(bytes + at + 4), *text});
        // Steps by the size the entry states, not by the length of its SID, so padding after a SID
        // is skipped.
        at += aceSize;
    }
    return true;
}

/// Explicit denials, explicit grants, inherited entries: the order Windows keeps.
std::vector<AccessEntry> canonicalOrder(const std::vector<AccessEntry>& entries)
{
    std::vector<AccessEntry> ordered;
    // One pass per group keeps the given order within each group. An allowed A, an inherited C and
    // a denied B come out as B, A, C.
    for (int group = 0; group < 3; ++group) {
        for (const AccessEntry& entry : entries) {
            const bool inherited = (entry.flags & INHERITED_ACE) != 0;
            // Inheritance is tested first, so an inherited denial goes to the last group and does
            // not move ahead of explicit grants.
            const int entryGroup = inherited ? 2 : (entry.type == ACCESS_DENIED_ACE_TYPE ? 0 : 1);
            if (entryGroup == group) {
                ordered.push_back(entry);
            }
        }
    }
    return ordered;
}

// ---- what is kept with a file ------------------------------------------------------------------

struct KeptSecurity {
    // No value means that the owner was never set; readers then fall back to the user who owns the
    // file on the host.
    std::optional<std::string> owner;
    std::optional<std::string> group;
    bool isProtected = false;
    // Tells a null list, which grants everything, from an empty one, which grants nothing by
    // itself.
    bool nullDacl = false;
    // Without this mark serialise leaves out the list, its protection and its entries altogether.
    bool daclSet = false;
    // Holds no inherited entries: setNamedSecurityInfo filters them out before storing.
    std::vector<AccessEntry> explicitEntries;
};

std::string serialise(const KeptSecurity& kept)
{
    // Writes one key=value line per item, in the form deserialise reads. Unset parts get no line,
    // which is how they stay unset on the way back.
    std::ostringstream out;
    if (kept.owner) {
        out << "owner=" << *kept.owner << '\n';
    }
    if (kept.group) {
        out << "group=" << *kept.group << '\n';
    }
    if (kept.daclSet) {
        out << "dacl=" << (kept.nullDacl ? "null" : "set") << '\n';
        out << "protected=" << (kept.isProtected ? 1 : 0) << '\n';
        for (const AccessEntry& entry : kept.explicitEntries) {
            // Type and flags are widened because a stream would print 8-bit values as characters.
            // An allowed entry with flags 3 and mask 0x1F01FF for Everyone becomes
            // entry=0,3,2032127,S-1-1-0.
            out << "entry=" << static_cast<unsigned>(entry.type) << ',' << static_cast<unsigned>(entry.flags) << ','
                << entry.mask << ',' << entry.sid << '\n';
        }
    }
    return out.str();
}

KeptSecurity deserialise(const std::string& text)
{
    KeptSecurity kept;
    std::istringstream in(text);
    // Keys not named here are ignored. Entry lines add up in the order they appear, while for the
    // other keys the last line counts.
    forEachKeyValueLine(in, [&kept](const std::string& key, const std::string& value) {
        if (key == "owner") {
            kept.owner = value;
        } else if (key == "group") {
            kept.group = value;
        } else if (key == "dacl") {
            kept.daclSet = true;
            kept.nullDacl = value == "null";
        } else if (key == "protected") {
            kept.isProtected = value == "1";
        } else if (key == "entry") {
            unsigned type = 0, flags = 0;
            unsigned long mask = 0;
            char sid[200] = {};
            // All four fields must be read or the line adds no entry. The width 199 leaves the
            // last byte of sid for the terminator.
            if (std::sscanf(value.c_str(), "%u,%u,%lu,%199s", &type, &flags, &mask, sid) == 4) {
                kept.explicitEntries.push_back({static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(flags),
                                                static_cast<std::uint32_t>(mask), sid});
            }
        }
    });
    return kept;
}

bool startsWithFolder(const std::string& path, const std::string& prefix)
{
    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    // The match must end at a folder boundary: /mnt/usb covers /mnt/usb and /mnt/usb/a but not
    // /mnt/usb2. A prefix ending in a slash, such as the root, already carries its boundary.
    return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

/// Whether the path lies on a volume without access lists.
bool onVolumeWithoutAccessLists(const std::string& path)
{
    struct statfs volume {};
    // The file system type is asked first. If the call fails or names another type, the configured
    // prefixes below still decide.
    if (::statfs(path.c_str(), &volume) == 0) {
        constexpr long msdosMagic = 0x4d44;
        constexpr long exfatMagic = 0x2011BAB0;
        if (volume.f_type == msdosMagic || volume.f_type == exfatMagic) {
            return true;
        }
    }
    try {
        const Poco::JSON::Object::Ptr seed = seeds::readSeed("security");
        if (seed.isNull() || !seed->has("noAccessListVolumes")) {
            return false;
        }
        const Poco::JSON::Array::Ptr prefixes = seed->getArray("noAccessListVolumes");
        char resolved[PATH_MAX] = {};
        // A path that cannot be resolved, for instance because it does not exist, is compared as
        // it was given.
        const std::string absolute = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
        for (std::size_t i = 0; prefixes && i < prefixes->size(); ++i) {
            std::string prefix = prefixes->getElement<std::string>(static_cast<unsigned>(i));
            char resolvedPrefix[PATH_MAX] = {};
            if (::realpath(prefix.c_str(), resolvedPrefix) != nullptr) {
                prefix = resolvedPrefix;
            }
            // Both spellings are compared, so a file reached through a link matches by where it
            // really lies or by the path the caller used.
            if (startsWithFolder(absolute, prefix) || startsWithFolder(path, prefix)) {
                return true;
            }
        }
    } catch (...) {
        // An unreadable or malformed seed counts as naming no such volume, so the file is treated
        // as having access lists.
        return false;
    }
    return false;
}

// ---- descriptors -------------------------------------------------------------------------------

ErrorCode statForSecurity(const std::string& path, struct stat& info)
{
    // lstat looks at a link itself and not at its target. An empty path never reaches it, so errno
    // is consulted only after a call that really failed.
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) {
        const int error = path.empty() ? ENOENT : errno;
        return error == ENOENT ? notFoundError(path) : fromErrno(error);
    }
    return ERROR_SUCCESS;
}

} // namespace

// The owner, group and list pointers handed out all point into the one descriptor block. The
// caller frees that block once, through securityDescriptor, and the parts become invalid with it.
ErrorCode getNamedSecurityInfo(const std::string& objectName, SeObjectType objectType, std::uint32_t securityInfo,
                               PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                               PSECURITY_DESCRIPTOR* securityDescriptor) noexcept
{
    try {
        if (objectType != SE_FILE_OBJECT) {
            return ERROR_INVALID_PARAMETER;
        }
        // The part pointers are cleared before the checks below, so a later failure does not leave
        // stale values in them.
        for (void** out : {owner, group, dacl, sacl}) {
            if (out != nullptr) {
                *out = nullptr;
            }
        }
        if ((securityInfo & SACL_SECURITY_INFORMATION) != 0 && !isPrivilegeEnabled("SeSecurityPrivilege")) {
            return ERROR_PRIVILEGE_NOT_HELD;
        }
        struct stat info {};
        if (const ErrorCode error = statForSecurity(objectName, info); error != ERROR_SUCCESS) {
            return error;
        }
        std::optional<std::string> keptText;
        if (const int error = internals::readKeptValue(objectName, info, securityName, keptText); error != 0) {
            return fromErrno(error);
        }
        // A file with nothing kept gets the defaults: no owner or group of its own and an
        // unprotected, empty explicit list.
        const KeptSecurity kept = keptText ? deserialise(*keptText) : KeptSecurity{};
        const std::string hostOwner = sidForUid(info.st_uid);

        std::vector<std::uint8_t> ownerSid;
        std::vector<std::uint8_t> groupSid;
        if ((securityInfo & OWNER_SECURITY_INFORMATION) != 0) {
            ownerSid = sidBytes(kept.owner.value_or(hostOwner));
        }
        if ((securityInfo & GROUP_SECURITY_INFORMATION) != 0) {
            // A group never set follows the kept owner, and the host owner when there is no kept
            // one either.
            groupSid = sidBytes(kept.group.value_or(kept.owner.value_or(hostOwner)));
        }
        std::optional<std::vector<std::uint8_t>> daclBytes;
        std::uint16_t control = SE_SELF_RELATIVE;
        // On a volume without access lists the present bit stays clear, which accessCheck takes as
        // no list and so as full access.
        if ((securityInfo & DACL_SECURITY_INFORMATION) != 0 && !onVolumeWithoutAccessLists(objectName)) {
            control |= SE_DACL_PRESENT;
            if (kept.isProtected) {
                control |= SE_DACL_PROTECTED;
            }
            // A null list is reported by the present bit together with a zero offset, so no bytes
            // are built for it.
            if (!kept.nullDacl) {
                std::vector<AccessEntry> entries = kept.explicitEntries;
                if (!kept.isProtected) {
                    // The inherited entry names the host owner, not the kept one, so setting
                    // another owner does not change who gets it. For a file with nothing kept it
                    // is the whole list.
                    entries.push_back({ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, FILE_ALL_ACCESS, hostOwner});
                }
                daclBytes = aclBytes(canonicalOrder(entries));
                if (!daclBytes) {
                    return ERROR_INVALID_ACL;
                }
            }
        }

        // A self-relative descriptor: header, owner, group, access list.
        std::vector<std::uint8_t> descriptor(descriptorHeaderSize, 0);
        descriptor[0] = 1;
        // Returns where the part begins, or 0 for a missing part. Zero cannot be a real position
        // because the header comes first. With two 28-byte SIDs the owner lies at 20, the group at
        // 48 and the list at 76.
        const auto append = [&descriptor](const std::vector<std::uint8_t>& part) -> std::uint32_t {
            if (part.empty()) {
                return 0;
            }
            const auto at = static_cast<std::uint32_t>(descriptor.size());
            descriptor.insert(descriptor.end(), part.begin(), part.end());
            return at;
        };
        const std::uint32_t ownerOffset = append(ownerSid);
        const std::uint32_t groupOffset = append(groupSid);
        const std::uint32_t daclOffset = daclBytes ? append(*daclBytes) : 0;
        put16(descriptor, 2, control);
        put32(descriptor, 4, ownerOffset);
        put32(descriptor, 8, groupOffset);
        put32(descriptor, 16, daclOffset);

        // The parts are addressed by offset from this block, not from the vector, whose memory is
        // gone when the function returns.
        auto* block = static_cast<std::uint8_t*>(toLocalBlock(descriptor));
        if (block == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (owner != nullptr && ownerOffset != 0) {
            *owner = block + ownerOffset;
        }
        if (group != nullptr && groupOffset != 0) {
            *group = block + groupOffset;
        }
        if (dacl != nullptr && daclOffset != 0) {
            *dacl = block + daclOffset;
        }
        if (securityDescriptor != nullptr) {
            *securityDescriptor = block;
        } else {
            localFree(block); // nothing the caller could free it by; the parts would dangle
            for (void** out : {owner, group, dacl}) {
                if (out != nullptr) {
                    *out = nullptr;
                }
            }
            return ERROR_INVALID_PARAMETER;
        }
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Reads the kept value, changes the requested parts in memory and writes once at the end. Any
// check that fails on the way leaves what is kept with the file untouched.
ErrorCode setNamedSecurityInfo(const std::string& objectName, SeObjectType objectType, std::uint32_t securityInfo,
                               const void* owner, const void* group, const void* dacl, const void*) noexcept
{
    try {
        if (objectType != SE_FILE_OBJECT) {
            return ERROR_INVALID_PARAMETER;
        }
        if ((securityInfo & SACL_SECURITY_INFORMATION) != 0 && !isPrivilegeEnabled("SeSecurityPrivilege")) {
            return ERROR_PRIVILEGE_NOT_HELD;
        }
        // Lives until the end of the function because the final write goes through its path.
        internals::TrustedPath trusted;
        const ErrorCode trust = trusted.open(objectName);
        // An untrusted mount point is reported at once. Other failures to open wait until after
        // the stat, so that a missing file gets the stat's own error.
        if (trust == ERROR_UNTRUSTED_MOUNT_POINT) {
            return trust;
        }
        struct stat info {};
        if (const ErrorCode error = statForSecurity(objectName, info); error != ERROR_SUCCESS) {
            return error;
        }
        if (trust != ERROR_SUCCESS) {
            return trust;
        }
        if (onVolumeWithoutAccessLists(objectName)) {
            return ERROR_NOT_SUPPORTED;
        }
        // The parts not asked for stay as they are, so what is kept must be read, not assumed.
        std::optional<std::string> keptText;
        if (const int error = internals::readKeptValue(objectName, info, securityName, keptText); error != 0) {
            return fromErrno(error);
        }
        KeptSecurity kept = keptText ? deserialise(*keptText) : KeptSecurity{};

        if ((securityInfo & OWNER_SECURITY_INFORMATION) != 0) {
            if (owner == nullptr) {
                return ERROR_INVALID_PARAMETER;
            }
            const auto text = sidText(owner);
            if (!text) {
                return ERROR_INVALID_SID;
            }
            // A caller may name itself as owner, and root may also name the administrators group.
            // Any other owner needs SeRestorePrivilege.
            const bool ownUser = *text == currentUserSid() || (::geteuid() == 0 && *text == administratorsGroupSid);
            if (!ownUser && !isPrivilegeEnabled("SeRestorePrivilege")) {
                return ERROR_INVALID_OWNER;
            }
            kept.owner = *text;
        }
        if ((securityInfo & GROUP_SECURITY_INFORMATION) != 0) {
            const auto text = sidText(group);
            if (!text) {
                // sidText gives no value for null and for an invalid SID alike, so the pointer is
                // looked at again to choose the error.
                return group == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID;
            }
            kept.group = *text;
        }
        if ((securityInfo & DACL_SECURITY_INFORMATION) != 0) {
            // A new list replaces all earlier explicit entries. A null dacl is kept as a null
            // list, which differs from a list without entries.
            kept.daclSet = true;
            kept.explicitEntries.clear();
            kept.nullDacl = dacl == nullptr;
            if (dacl != nullptr) {
                std::vector<AccessEntry> entries;
                if (!parseAcl(dacl, entries)) {
                    return ERROR_INVALID_ACL;
                }
                for (const AccessEntry& entry : entries) {
                    // getNamedSecurityInfo adds the inherited entry itself. Storing the one a
                    // caller read and passed back would make it appear twice.
                    if ((entry.flags & INHERITED_ACE) == 0) {
                        kept.explicitEntries.push_back(entry);
                    }
                }
                kept.explicitEntries = canonicalOrder(kept.explicitEntries);
            }
            // With neither flag the protection stays as it was kept. Both flags count only in a
            // call that also sets the list.
            if ((securityInfo & PROTECTED_DACL_SECURITY_INFORMATION) != 0) {
                kept.isProtected = true;
            } else if ((securityInfo & UNPROTECTED_DACL_SECURITY_INFORMATION) != 0) {
                kept.isProtected = false;
            }
        }
        if (const int error = internals::writeKeptValue(trusted.path(), info, securityName, serialise(kept));
            error != 0) {
            return fromErrno(error);
        }
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

ErrorCode getExplicitEntriesFromAcl(const void* acl, std::uint32_t* count, ExplicitAccess** entries) noexcept
{
    if (count == nullptr || entries == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *count = 0;
    *entries = nullptr;
    // A null list is no error here: it yields success, a count of 0 and a null array, the same as
    // a list with only inherited entries.
    if (acl == nullptr) {
        return ERROR_SUCCESS;
    }
    try {
        std::vector<AccessEntry> all;
        if (!parseAcl(acl, all)) {
            return ERROR_INVALID_ACL;
        }
        std::vector<AccessEntry> explicitOnes;
        std::copy_if(all.begin(), all.end(), std::back_inserter(explicitOnes),
                     [](const AccessEntry& entry) { return (entry.flags & INHERITED_ACE) == 0; });
        if (explicitOnes.empty()) {
            return ERROR_SUCCESS;
        }
        // One block: the records, then the SIDs they point to.
        std::vector<std::vector<std::uint8_t>> sids;
        // The records come first because they need alignment, which the SIDs, read as bytes, do
        // not. Two records and two 12-byte SIDs take 2 * sizeof(ExplicitAccess) + 24 bytes.
        std::size_t size = explicitOnes.size() * sizeof(ExplicitAccess);
        for (const AccessEntry& entry : explicitOnes) {
            sids.push_back(sidBytes(entry.sid));
            size += sids.back().size();
        }
        auto* block = static_cast<std::uint8_t*>(localAlloc(LPTR, size));
        if (block == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        auto* records = reinterpret_cast<ExplicitAccess*>(block);
        std::uint8_t* sidArea = block + explicitOnes.size() * sizeof(ExplicitAccess);
        for (std::size_t i = 0; i < explicitOnes.size(); ++i) {
            // The block is raw memory, so each record is constructed in place before its fields
            // are set.
            ExplicitAccess* record = new (&records[i]) ExplicitAccess();
            record->accessPermissions = explicitOnes[i].mask;
            record->accessMode = explicitOnes[i].type == ACCESS_DENIED_ACE_TYPE ? DENY_ACCESS : GRANT_ACCESS;
            record->inheritance = explicitOnes[i].flags & VALID_INHERIT_FLAGS;
            record->trustee.trusteeForm = TRUSTEE_IS_SID;
            record->trustee.trusteeType = TRUSTEE_IS_UNKNOWN;
            std::memcpy(sidArea, sids[i].data(), sids[i].size());
            // The name points into the same block, so it stays valid just as long as the records
            // and must not be freed by itself.
            record->trustee.name = sidArea;
            sidArea += sids[i].size();
        }
        *count = static_cast<std::uint32_t>(explicitOnes.size());
        *entries = records;
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Applies the entries one after another to a copy of the old list, so a later entry sees the
// effect of earlier ones. The old list is not changed, and the new one belongs to the caller.
ErrorCode setEntriesInAcl(std::uint32_t count, const ExplicitAccess* entries, const void* oldAcl, PACL* newAcl) noexcept
{
    if (newAcl == nullptr || (count != 0 && entries == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    *newAcl = nullptr;
    try {
        std::vector<AccessEntry> list;
        // A null old list means starting from an empty one.
        if (oldAcl != nullptr && !parseAcl(oldAcl, list)) {
            return ERROR_INVALID_ACL;
        }
        // Removes grants and denials of the SID alike, but leaves its inherited entries in place.
        const auto removeExplicit = [&list](const std::string& sid) {
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&sid](const AccessEntry& entry) {
                                          return (entry.flags & INHERITED_ACE) == 0 && entry.sid == sid;
                                      }),
                       list.end());
        };
        // Merges only into an explicit entry of the same type, flags and SID. Granting 0x1 and
        // then 0x2 with equal flags gives one entry with 0x3; different flags give two entries,
        // since they reach different children.
        const auto addOrMerge = [&list](std::uint8_t type, std::uint8_t flags, std::uint32_t mask, const std::string& sid) {
            for (AccessEntry& entry : list) {
                if ((entry.flags & INHERITED_ACE) == 0 && entry.type == type && entry.flags == flags && entry.sid == sid) {
                    entry.mask |= mask;
                    return;
                }
            }
            list.push_back({type, flags, mask, sid});
        };
        for (std::uint32_t i = 0; i < count; ++i) {
            const ExplicitAccess& entry = entries[i];
            if (entry.accessMode == NOT_USED_ACCESS) {
                continue;
            }
            // Only a single trustee given as a SID is handled; names and chained trustees are
            // refused before the name pointer is read.
            if (entry.trustee.multipleTrustee != nullptr || entry.trustee.multipleTrusteeOperation != NO_MULTIPLE_TRUSTEE ||
                entry.trustee.trusteeForm != TRUSTEE_IS_SID) {
                return ERROR_INVALID_PARAMETER;
            }
            const auto sid = sidText(entry.trustee.name);
            if (!sid) {
                return ERROR_INVALID_SID;
            }
            // The inherited mark is stripped so that the entry counts as explicit; otherwise
            // setNamedSecurityInfo would drop it when the list is stored.
            const auto flags = static_cast<std::uint8_t>(entry.inheritance & VALID_INHERIT_FLAGS & ~INHERITED_ACE);
            switch (entry.accessMode) {
            case GRANT_ACCESS:
                addOrMerge(ACCESS_ALLOWED_ACE_TYPE, flags, entry.accessPermissions, *sid);
                break;
            case SET_ACCESS:
                // Setting starts afresh: earlier grants and denials of the SID go, and only the
                // new mask remains.
                removeExplicit(*sid);
                list.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, entry.accessPermissions, *sid});
                break;
            case DENY_ACCESS:
                // Existing grants stay in the list; canonicalOrder later puts the denial ahead of
                // the explicit ones.
                addOrMerge(ACCESS_DENIED_ACE_TYPE, flags, entry.accessPermissions, *sid);
                break;
            case REVOKE_ACCESS:
                removeExplicit(*sid);
                break;
            default:
                return ERROR_INVALID_PARAMETER;
            }
        }
        // Sorting once at the end lets the steps above append without regard to position.
        const auto bytes = aclBytes(canonicalOrder(list));
        if (!bytes) {
            return ERROR_INVALID_ACL;
        }
        *newAcl = toLocalBlock(*bytes);
        return *newAcl == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Clears the vector first, so entries of an earlier call do not mix in. Use its contents only
// after true, because a failed parse may leave some entries behind. A null list gives false.
bool readAccessList(const void* acl, std::vector<AccessEntry>& entries) noexcept
{
    entries.clear();
    try {
        return acl != nullptr && parseAcl(acl, entries);
    } catch (...) {
        return false;
    }
}

namespace internals {

// Returns an errno value, 0 for success, unlike the functions above that return an ErrorCode.
int copySecurity(const std::string& from, const std::string& to) noexcept
{
    try {
        // Written where the new file is, whatever link was put on the way to it since.
        TrustedPath trusted;
        if (const ErrorCode trust = trusted.open(to); trust != ERROR_SUCCESS) {
            return trust == ERROR_UNTRUSTED_MOUNT_POINT ? ELOOP : ENOENT;
        }
        struct stat fromInfo {};
        struct stat toInfo {};
        // The target is examined by its trusted path, the same one the value is written through.
        if (::lstat(from.c_str(), &fromInfo) != 0 || ::lstat(trusted.path().c_str(), &toInfo) != 0) {
            return errno;
        }
        std::optional<std::string> keptText;
        if (const int error = readKeptValue(from, fromInfo, securityName, keptText); error != 0) {
            return error;
        }
        KeptSecurity kept = keptText ? deserialise(*keptText) : KeptSecurity{};
        // An owner never set is the file's host owner: the new file keeps that one, not its maker.
        if (!kept.owner && fromInfo.st_uid != toInfo.st_uid) {
            kept.owner = sidForUid(fromInfo.st_uid);
        }
        // When the source has nothing kept and both files share a host owner, no value is passed
        // instead of an empty text. A file of another host owner gets at least its owner line.
        return writeKeptValue(trusted.path(), toInfo, securityName,
                              keptText || kept.owner ? std::optional<std::string>(serialise(kept)) : std::nullopt);
    } catch (...) {
        return ENOMEM;
    }
}

} // namespace internals

} // namespace oslayer

/*
 * Converts SIDs between their binary and text forms and serves access tokens as kernel objects
 * behind handles. SidValue is the common middle form: readSid and parseSid check their input and
 * build it, and its write and text methods produce the two outputs. A TokenObject holds an
 * identity with the rights granted to its handle, and the token functions look it up, check those
 * rights, and then answer, duplicate it or start a process from it. Identities keep SIDs as text,
 * so user and group queries parse them and lay the binary form out in the caller's buffer.
 */
#include "oslayer/security/Security.h"
#include "oslayer/security/SecurityInternal.h"

#include "oslayer/security/AccountsInternal.h"
#include "oslayer/processes/CommandLine.h"
#include "oslayer/Memory.h"
#include "oslayer/MemoryInternal.h"
#include "oslayer/processes/ProcessHandlesInternal.h"
#include "oslayer/processes/ProcessStartInternal.h"
#include "oslayer/processes/ProcessTableInternal.h"
#include "oslayer/processes/Processes.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace oslayer {

namespace {

constexpr std::uint8_t sidRevision = 1;
// One byte of revision, one byte of sub-authority count and six bytes of authority come before the
// sub-authorities.
constexpr std::size_t sidHeaderBytes = 8;

/// A SID in its binary form.
struct SidValue {
    // Only the low 48 bits are used, as the binary form has six bytes for it.
    std::uint64_t authority = 0;
    std::vector<std::uint32_t> subAuthorities;

    // S-1-5-32-544 has two sub-authorities and so takes 8 + 4 * 2 = 16 bytes.
    std::size_t length() const { return sidHeaderBytes + 4 * subAuthorities.size(); }

    // The destination must have room for length() bytes; nothing here checks it, so callers size
    // the block first.
    void write(void* destination) const
    {
        auto* bytes = static_cast<std::uint8_t*>(destination);
        bytes[0] = sidRevision;
        bytes[1] = static_cast<std::uint8_t>(subAuthorities.size());
        for (int index = 0; index < 6; ++index) {
            // The authority is stored with its highest byte first: the shift runs from 40 down to
            // 0, so authority 5 becomes 0, 0, 0, 0, 0, 5. The sub-authorities below keep the
            // host's byte order instead.
            bytes[2 + index] = static_cast<std::uint8_t>(authority >> (8 * (5 - index)));
        }
        for (std::size_t index = 0; index < subAuthorities.size(); ++index) {
            // Copied bytewise because the destination need not be aligned for 32-bit access.
            std::memcpy(bytes + sidHeaderBytes + 4 * index, &subAuthorities[index], 4);
        }
    }

    std::string text() const
    {
        std::string result = "S-1-" + std::to_string(authority);
        for (const auto sub : subAuthorities) {
            result += '-' + std::to_string(sub);
        }
        return result;
    }
};

// The caller must pass memory that is readable for as long as its count byte claims; a bare
// pointer gives no way to check this.
std::optional<SidValue> readSid(const void* sid)
{
    if (sid == nullptr) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    // The count is checked before any sub-authority is read, which limits the read to 8 + 4 * 15 =
    // 68 bytes.
    if (bytes[0] != sidRevision || bytes[1] > SID_MAX_SUB_AUTHORITIES) {
        return std::nullopt;
    }
    SidValue value;
    for (int index = 0; index < 6; ++index) {
        value.authority = (value.authority << 8) | bytes[2 + index];
    }
    for (std::uint8_t index = 0; index < bytes[1]; ++index) {
        std::uint32_t sub = 0;
        std::memcpy(&sub, bytes + sidHeaderBytes + 4 * index, 4);
        value.subAuthorities.push_back(sub);
    }
    return value;
}

// Splits the text after "S-1-" at the hyphens: "S-1-5-32-544" gives the numbers 5, 32 and 544, the
// first being the authority and the rest the sub-authorities. "S-1-5" is accepted with no
// sub-authorities.
std::optional<SidValue> parseSid(const std::string& text)
{
    if (text.rfind("S-1-", 0) != 0) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    std::size_t position = 4;
    // The limit includes the text's end so that a trailing hyphen, as in "S-1-5-", yields an empty
    // part and is refused instead of being ignored.
    while (position <= text.size()) {
        const auto end = text.find('-', position);
        const std::string part = text.substr(position, end == std::string::npos ? std::string::npos : end - position);
        // Fifteen digits are enough for the largest 48-bit authority, 281474976710655, and keep
        // std::stoull below from overflowing. The digits-only test also rules out signs and
        // spaces, which std::stoull would accept.
        if (part.empty() || part.size() > 15 || part.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        numbers.push_back(std::stoull(part));
        if (end == std::string::npos) {
            break;
        }
        position = end + 1;
    }
    if (numbers.empty() || numbers.size() - 1 > SID_MAX_SUB_AUTHORITIES || numbers[0] >= (1ULL << 48)) {
        return std::nullopt;
    }
    SidValue value;
    value.authority = numbers[0];
    for (std::size_t index = 1; index < numbers.size(); ++index) {
        // Refused rather than cut to 32 bits, which would turn the text into a different SID.
        if (numbers[index] > 0xFFFFFFFFULL) {
            return std::nullopt;
        }
        value.subAuthorities.push_back(static_cast<std::uint32_t>(numbers[index]));
    }
    return value;
}

// --- Tokens ------------------------------------------------------------------------------------

class TokenObject : public KernelObject {
public:
    // The members are const, so a token does not change once it has a handle; different rights or
    // another type need a new object, as duplicateTokenEx makes.
    TokenObject(TokenIdentity identity, std::uint32_t grantedAccess, ErrorCode duplicateFailure,
                ErrorCode informationFailure, TokenType type = TokenPrimary)
        : identity(std::move(identity)), grantedAccess(grantedAccess), duplicateFailure(duplicateFailure),
          informationFailure(informationFailure), type(type)
    {
    }

    const TokenIdentity identity;
    // Rights belong to the object made for a handle, so two tokens of the same identity can allow
    // different operations.
    const std::uint32_t grantedAccess;
    // The error that duplicateTokenEx answers for this token, or ERROR_SUCCESS to let it go ahead.
    // The next member does the same for getTokenInformation.
    const ErrorCode duplicateFailure;
    const ErrorCode informationFailure;
    const TokenType type;
};

// MAXIMUM_ALLOWED anywhere in the request gives TOKEN_ALL_ACCESS; other requests are granted
// exactly as asked, so TOKEN_QUERY alone stays TOKEN_QUERY.
std::uint32_t grantedTokenAccess(std::uint32_t desiredAccess)
{
    return (desiredAccess & MAXIMUM_ALLOWED) != 0 ? TOKEN_ALL_ACCESS : desiredAccess;
}

} // namespace

std::vector<std::string> defaultGroups(const std::string& userSid, bool elevated)
{
    std::vector<std::string> groups{usersGroupSid};
    if (elevated || userSid == localSystemSid) {
        groups.emplace_back(administratorsGroupSid);
    }
    return groups;
}

// Tokens made here carry ERROR_SUCCESS for both seeded failures, so duplicating or querying them
// is not stopped by a seed.
Handle createTokenHandle(TokenIdentity identity, TokenType type, std::uint32_t desiredAccess)
{
    return insertHandle(std::make_shared<TokenObject>(std::move(identity), grantedTokenAccess(desiredAccess),
                                                      ERROR_SUCCESS, ERROR_SUCCESS, type));
}

namespace internals {

bool tokenIdentity(Handle token, std::uint32_t rights, TokenIdentity& identity, TokenType& type) noexcept
{
    try {
        const auto object = lookupHandleAs<TokenObject>(token);
        if (object == nullptr) {
            return false;
        }
        // Every requested bit must be granted: asking for TOKEN_QUERY | TOKEN_DUPLICATE on a
        // handle with TOKEN_QUERY alone fails. The outputs are untouched in that case.
        if ((object->grantedAccess & rights) != rights) {
            setLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        identity = object->identity;
        type = object->type;
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

} // namespace internals

bool allocateAndInitializeSid(const SidIdentifierAuthority& authority, std::uint8_t count, std::uint32_t sub0,
                              std::uint32_t sub1, std::uint32_t sub2, std::uint32_t sub3, std::uint32_t sub4,
                              std::uint32_t sub5, std::uint32_t sub6, std::uint32_t sub7, PSID& sid) noexcept
{
    if (count == 0 || count > 8) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    try {
        const std::uint32_t subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
        SidValue value;
        for (const auto byte : authority.value) {
            value.authority = (value.authority << 8) | byte;
        }
        // Only the first `count` arguments enter the SID; the rest are ignored.
        value.subAuthorities.assign(subs, subs + count);
        // The block is tagged with the Sid family, which is the one freeSid releases. SIDs from
        // convertStringSidToSid come from localAlloc and must go to localFree instead.
        void* block = internals::allocateBlock(internals::BlockFamily::Sid, value.length(), true);
        if (block == nullptr) {
            return false;
        }
        value.write(block);
        sid = block;
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

// The result is reversed from most functions here: nullptr means success, and getting the pointer
// back means it was not released.
PSID freeSid(PSID sid) noexcept
{
    if (internals::releaseBlock(internals::BlockFamily::Sid, sid)) {
        return nullptr;
    }
    setLastError(ERROR_INVALID_PARAMETER);
    return sid;
}

// readSid builds a vector, so it can throw; running out of memory is therefore reported as an
// invalid SID.
bool isValidSid(const void* sid) noexcept
{
    try {
        return readSid(sid).has_value();
    } catch (...) {
        return false;
    }
}

// Answers 0 for an invalid SID and leaves the last error alone, so callers here validate first and
// set their own error.
std::uint32_t getLengthSid(const void* sid) noexcept
{
    if (!isValidSid(sid)) {
        return 0;
    }
    return static_cast<std::uint32_t>(sidHeaderBytes + 4 * static_cast<const std::uint8_t*>(sid)[1]);
}

bool copySid(std::uint32_t destinationLength, PSID destination, const void* source) noexcept
{
    if (!isValidSid(source)) {
        setLastError(ERROR_INVALID_SID);
        return false;
    }
    const std::uint32_t length = getLengthSid(source);
    if (destination == nullptr || destinationLength < length) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    // memmove, unlike memcpy, allows the source and the destination to overlap.
    std::memmove(destination, source, length);
    return true;
}

bool equalSid(const void* left, const void* right) noexcept
{
    if (!isValidSid(left) || !isValidSid(right)) {
        setLastError(ERROR_INVALID_SID);
        return false;
    }
    const std::uint32_t length = getLengthSid(left);
    // False can mean either different or invalid. Clearing the last error here lets the caller
    // tell them apart, as the invalid case leaves ERROR_INVALID_SID.
    setLastError(ERROR_SUCCESS);
    // The lengths are compared first so that memcmp stays within both SIDs.
    return length == getLengthSid(right) && std::memcmp(left, right, length) == 0;
}

bool convertSidToStringSid(const void* sid, char*& text) noexcept
{
    try {
        const auto value = readSid(sid);
        if (!value) {
            setLastError(ERROR_INVALID_SID);
            return false;
        }
        const std::string result = value->text();
        // The extra byte holds the terminating zero, which the copy below includes.
        auto* block = static_cast<char*>(localAlloc(LPTR, result.size() + 1));
        if (block == nullptr) {
            return false;
        }
        std::memcpy(block, result.c_str(), result.size() + 1);
        text = block;
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool convertStringSidToSid(const char* text, PSID& sid) noexcept
{
    try {
        // A null text is handled like a malformed one, before parseSid would build a std::string
        // from it.
        const auto value = text == nullptr ? std::nullopt : parseSid(text);
        if (!value) {
            setLastError(ERROR_INVALID_SID);
            return false;
        }
        void* block = localAlloc(LPTR, value->length());
        if (block == nullptr) {
            return false;
        }
        value->write(block);
        sid = block;
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool openProcessToken(Handle process, std::uint32_t desiredAccess, Handle& token) noexcept
{
    try {
        const auto object =
            internals::processObjectWithAccess(process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
        if (object == nullptr) {
            return false;
        }
        const auto& record = object->record();
        // A result other than ERROR_SUCCESS is the seeded error and ends the call before a token
        // is made.
        if (const ErrorCode failure = internals::seededFailure(record, "openProcessToken")) {
            setLastError(failure);
            return false;
        }
        TokenIdentity identity;
        // A process record without a user SID is taken to run as the caller's own user. Groups and
        // the linked token stay unset, so group queries use defaultGroups and linked-token queries
        // find none.
        identity.userSid = record.userSid.empty() ? currentUserSid() : record.userSid;
        identity.elevated = record.elevated;
        identity.sessionId = record.sessionId;
        // The failures for later calls are read now and stored in the token, since those calls get
        // only the token handle and no process record.
        token = insertHandle(std::make_shared<TokenObject>(std::move(identity), grantedTokenAccess(desiredAccess),
                                                           internals::seededFailure(record, "duplicateToken"),
                                                           internals::seededFailure(record, "getTokenInformation")));
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool createProcessWithToken(Handle token, std::uint32_t, const std::string& applicationName,
                            const std::string& commandLine, std::uint32_t, const void* environment,
                            const std::string& currentDirectory, ProcessInformation& information) noexcept
{
    try {
        const auto object = lookupHandleAs<TokenObject>(token);
        if (object == nullptr) {
            return false;
        }
        // All three rights are required together, 0x0008 | 0x0002 | 0x0001 = 0x000B.
        constexpr std::uint32_t needed = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY;
        if ((object->grantedAccess & needed) != needed) {
            setLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        if (environment != nullptr) {
            setLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // Resolved before the command line is prepared, so a user without a host identity ends the
        // call with no process started.
        const auto ids = internals::hostIdentity(object->identity.userSid);
        if (!ids) {
            return false;
        }
        auto prepared = internals::startRequestFromCommandLine(applicationName, commandLine, currentDirectory);
        if (!prepared) {
            return false;
        }
        internals::StartRequest& request = *prepared;
        // Elevation, host ids and account all come from the token; only the program, its arguments
        // and its directory come from the parameters.
        request.elevated = object->identity.elevated;
        request.identity = *ids;
        request.account = object->identity.userSid;
        return internals::startChild(request, information);
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

// The new token's rights come from `desiredAccess` and not from the source handle. The
// impersonation level is checked for range but not stored, and the security attributes are
// ignored.
bool duplicateTokenEx(Handle token, std::uint32_t desiredAccess, const SecurityAttributes*,
                      SecurityImpersonationLevel level, TokenType type, Handle& newToken) noexcept
{
    try {
        const auto object = lookupHandleAs<TokenObject>(token);
        if (object == nullptr) {
            return false;
        }
        if ((object->grantedAccess & TOKEN_DUPLICATE) == 0) {
            setLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        if (level < SecurityAnonymous || level > SecurityDelegation
            || (type != TokenPrimary && type != TokenImpersonation)) {
            setLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (object->duplicateFailure != ERROR_SUCCESS) {
            setLastError(object->duplicateFailure);
            return false;
        }
        // The seeded information failure passes to the copy, so a query seeded to fail also fails
        // on duplicates.
        newToken =
            insertHandle(std::make_shared<TokenObject>(object->identity, grantedTokenAccess(desiredAccess),
                                                       object->duplicateFailure, object->informationFailure, type));
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

namespace {

/// The caller's buffer for information of `needed` bytes: false, with the last error set, when it is
/// missing or too short. The size needed is answered either way.
bool bufferHolds(void* buffer, std::uint32_t length, std::uint32_t needed, std::uint32_t& returnLength)
{
    // Set before the buffer is checked, so a caller can ask with a null buffer, allocate this many
    // bytes and call again.
    returnLength = needed;
    if (buffer == nullptr || length < needed) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    return true;
}

bool tokenUserInformation(const TokenObject& object, void* buffer, std::uint32_t length, std::uint32_t& returnLength)
{
    const auto sid = parseSid(object.identity.userSid);
    if (!sid) {
        setLastError(ERROR_INVALID_SID);
        return false;
    }
    // With 8-byte pointers the record takes 16 bytes and S-1-5-18 takes 12, so 28 bytes are
    // needed.
    const std::uint32_t needed = static_cast<std::uint32_t>(sizeof(TokenUserInformation) + sid->length());
    if (!bufferHolds(buffer, length, needed, returnLength)) {
        return false;
    }
    auto* record = static_cast<TokenUserInformation*>(buffer);
    void* sidBytes = static_cast<std::uint8_t*>(buffer) + sizeof(TokenUserInformation);
    sid->write(sidBytes);
    // This points into the caller's own buffer, so the SID lives only as long as that buffer, and
    // a bytewise copy of it still points at the original.
    record->user.sid = sidBytes;
    record->user.attributes = 0;
    return true;
}

bool tokenGroupsInformation(const TokenObject& object, void* buffer, std::uint32_t length, std::uint32_t& returnLength)
{
    // Either branch yields a temporary vector, which the const reference keeps alive until the
    // function ends.
    const auto& names = object.identity.groups.empty()
                            ? defaultGroups(object.identity.userSid, object.identity.elevated)
                            : object.identity.groups;
    std::vector<SidValue> sids;
    std::size_t sidBytes = 0;
    for (const auto& name : names) {
        // All names are parsed before the buffer is looked at, because the needed size depends on
        // every SID and a bad name must fail before anything is written.
        auto sid = parseSid(name);
        if (!sid) {
            setLastError(ERROR_INVALID_SID);
            return false;
        }
        sidBytes += sid->length();
        sids.push_back(std::move(*sid));
    }
    // The SIDs start after the whole record array. With 8-byte pointers, two groups take 8 + 2 *
    // 16 = 40 bytes of records; if each SID has two sub-authorities, 32 more follow, 72 in all.
    const std::size_t records =
        offsetof(TokenGroupsInformation, groups) + std::max<std::size_t>(1, sids.size()) * sizeof(SidAndAttributes);
    const auto needed = static_cast<std::uint32_t>(records + sidBytes);
    if (!bufferHolds(buffer, length, needed, returnLength)) {
        return false;
    }
    auto* information = static_cast<TokenGroupsInformation*>(buffer);
    information->groupCount = static_cast<std::uint32_t>(sids.size());
    auto* next = static_cast<std::uint8_t*>(buffer) + records;
    for (std::size_t index = 0; index < sids.size(); ++index) {
        sids[index].write(next);
        information->groups[index].sid = next;
        information->groups[index].attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
        // SIDs are packed back to back; each length is a multiple of four, so their
        // sub-authorities stay as well aligned as the first SID's.
        next += sids[index].length();
    }
    return true;
}

bool linkedTokenInformation(const TokenObject& object, void* buffer, std::uint32_t length, std::uint32_t& returnLength)
{
    // The buffer is checked before a handle is made; otherwise a short buffer would leave an open
    // handle that the caller never learns of.
    if (!bufferHolds(buffer, length, static_cast<std::uint32_t>(sizeof(TokenLinkedTokenInformation)), returnLength)) {
        return false;
    }
    if (object.identity.linked == nullptr) {
        setLastError(ERROR_NO_SUCH_LOGON_SESSION);
        return false;
    }
    static_cast<TokenLinkedTokenInformation*>(buffer)->linkedToken =
        createTokenHandle(*object.identity.linked, TokenImpersonation);
    return true;
}

} // namespace

bool getTokenInformation(Handle token, TokenInformationClass informationClass, void* buffer, std::uint32_t length,
                         std::uint32_t& returnLength) noexcept
{
    try {
        const auto object = lookupHandleAs<TokenObject>(token);
        if (object == nullptr) {
            return false;
        }
        if ((object->grantedAccess & TOKEN_QUERY) == 0) {
            setLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        // The seeded failure comes after the access check, so a handle without TOKEN_QUERY still
        // gets ERROR_ACCESS_DENIED. `returnLength` is not written on either path.
        if (object->informationFailure != ERROR_SUCCESS) {
            setLastError(object->informationFailure);
            return false;
        }
        switch (informationClass) {
        case TokenUser: return tokenUserInformation(*object, buffer, length, returnLength);
        case TokenGroups: return tokenGroupsInformation(*object, buffer, length, returnLength);
        case TokenLinkedToken: return linkedTokenInformation(*object, buffer, length, returnLength);
        case TokenSessionId:
        case TokenElevation: {
            // Both classes answer with one 32-bit value: the session id, or 1 or 0 for elevated or
            // not.
            if (!bufferHolds(buffer, length, 4, returnLength)) {
                return false;
            }
            const std::uint32_t value =
                informationClass == TokenSessionId ? object->identity.sessionId : (object->identity.elevated ? 1u : 0u);
            std::memcpy(buffer, &value, 4);
            return true;
        }
        }
        // Reached only by classes without a case above, since each case returns.
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

} // namespace oslayer

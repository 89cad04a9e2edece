/*
 * Provides the token of a session's user, builds that user's environment block and starts programs
 * under a token. The usual path is to query the token, create a block from it, pass both to the
 * process start and then destroy the block. Users and extra variables come from machine seeds,
 * with the process's own user as the fallback for the active console session. Blocks are allocated
 * under a family of their own, which lets the release check them and lets the parser learn their
 * real size. Helpers throw on malformed seeds, and the public calls turn every exception into a
 * last error.
 */
#include "oslayer/processes/UserSessions.h"
#include "oslayer/processes/UserSessionsInternal.h"

#include "oslayer/security/AccountsInternal.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/Memory.h"
#include "oslayer/MemoryInternal.h"
#include "oslayer/processes/ProcessStartInternal.h"
#include "oslayer/processes/ProcessTableInternal.h"
#include "oslayer/security/SecurityInternal.h"
#include "oslayer/Unicode.h"

#include <Poco/JSON/Array.h>

#include <cstring>

#include <pwd.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace oslayer {

using internals::environmentsSeed;
using internals::processesSeed;

namespace {

/// The longest block read back: a block without its end is refused instead of read on forever.
constexpr std::size_t maximumBlockUnits = 1u << 20;
constexpr const char* defaultPath = "/usr/local/bin:/usr/bin:/bin";

// An absent key means an empty list, but a key that holds something other than an array throws, so
// a mistyped seed is not taken for a user without groups.
std::vector<std::string> readSidList(const Poco::JSON::Object::Ptr& object, const std::string& key)
{
    std::vector<std::string> list;
    if (object.isNull() || !object->has(key)) {
        return list;
    }
    const auto entries = object->getArray(key);
    if (entries.isNull()) {
        throw std::runtime_error("malformed " + key + " in the session seed");
    }
    for (std::size_t index = 0; index < entries->size(); ++index) {
        list.push_back(entries->getElement<std::string>(static_cast<unsigned>(index)));
    }
    return list;
}

/// The seeded user of a session, or nothing when none is seeded.
std::optional<TokenIdentity> seededSessionUser(SessionId session)
{
    const auto document = seeds::readSeed(processesSeed);
    if (document.isNull() || !document->has("sessionUsers")) {
        return std::nullopt;
    }
    const auto users = document->getObject("sessionUsers");
    // JSON member names are text, so session 2 is looked up as "2".
    const std::string key = std::to_string(session);
    if (users.isNull() || !users->has(key)) {
        return std::nullopt;
    }
    const auto entry = users->getObject(key);
    if (entry.isNull()) {
        throw std::runtime_error("malformed session user seed");
    }
    TokenIdentity identity;
    // "user" is the one required member: getValue throws when it is missing.
    identity.userSid = entry->getValue<std::string>("user");
    identity.sessionId = session;
    identity.groups = readSidList(entry, "groups");
    if (entry->has("linked")) {
        const auto linked = entry->getObject("linked");
        if (linked.isNull()) {
            throw std::runtime_error("malformed linked token seed");
        }
        auto full = std::make_shared<TokenIdentity>();
        // The linked token defaults to the same user and to elevated, so an empty "linked" object
        // already describes an administrator's full token. Its groups are not taken over from the
        // outer entry and must be seeded separately.
        full->userSid = linked->optValue<std::string>("user", identity.userSid);
        full->elevated = linked->optValue<bool>("elevated", true);
        full->sessionId = session;
        full->groups = readSidList(linked, "groups");
        identity.linked = std::move(full);
    }
    return identity;
}

// Converts in two passes, first to measure and then to write in place. The explicit length keeps a
// terminator out of the count, so it is added by hand: "A=é" is 4 bytes in UTF-8, becomes 3 units
// and extends the block by 4.
void append(std::u16string& block, const std::string& variable)
{
    const int units = multiByteToWideChar(CP_UTF8, 0, variable.data(), static_cast<int>(variable.size()), nullptr, 0);
    const std::size_t start = block.size();
    block.resize(start + static_cast<std::size_t>(units));
    if (units > 0) {
        multiByteToWideChar(CP_UTF8, 0, variable.data(), static_cast<int>(variable.size()), block.data() + start, units);
    }
    block.push_back(u'\0');
}

/// Sets a variable in a list of "NAME=value" texts, replacing an earlier value.
void setVariable(std::vector<std::string>& variables, const std::string& name, const std::string& value)
{
    // The "=" belongs to the prefix so that setting PATH does not overwrite PATHEXT.
    const std::string prefix = name + "=";
    for (auto& variable : variables) {
        if (variable.rfind(prefix, 0) == 0) {
            variable = prefix + value;
            return;
        }
    }
    variables.push_back(prefix + value);
}

/// The variables of a user's own environment.
std::vector<std::string> userVariables(const std::string& userSid, bool inherit)
{
    // Later steps override earlier ones: the caller's environment, then the account's names and
    // folders, then PATH, then the seed. Changing this order changes which value wins.
    std::vector<std::string> variables;
    if (inherit) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            variables.emplace_back(*entry);
        }
    }
    if (userSid == localSystemSid) {
        setVariable(variables, "USERNAME", "SYSTEM");
    } else if (const auto uid = uidForSid(userSid)) {
        // The strings in the passwd entry point into this buffer, so it must outlive their use
        // below. When the lookup fails, the account variables are simply not set.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
            for (const char* name : {"USERNAME", "USER", "LOGNAME"}) {
                setVariable(variables, name, entry.pw_name);
            }
            for (const char* name : {"USERPROFILE", "HOME"}) {
                setVariable(variables, name, entry.pw_dir);
            }
        }
    }
    // Replaces even an inherited PATH, so the user does not get the caller's search path; only the
    // seed below can still change it.
    setVariable(variables, "PATH", defaultPath);
    const auto document = seeds::readSeed(environmentsSeed);
    if (!document.isNull() && document->has(userSid)) {
        const auto seeded = document->getObject(userSid);
        if (seeded.isNull()) {
            throw std::runtime_error("malformed environment seed");
        }
        for (const auto& name : seeded->getNames()) {
            setVariable(variables, name, seeded->getValue<std::string>(name));
        }
    }
    return variables;
}

} // namespace

bool wtsQueryUserToken(SessionId session, Handle& token) noexcept
{
    try {
        // The privilege is checked before the session, so a caller without it learns nothing about
        // which sessions have a user.
        if (!internals::currentProcessElevated()) {
            setLastError(ERROR_PRIVILEGE_NOT_HELD);
            return false;
        }
        if (session == NO_CONSOLE_SESSION) {
            setLastError(ERROR_NO_TOKEN);
            return false;
        }
        auto identity = seededSessionUser(session);
        if (!identity) {
            // Without a seeded user, only the active console session has one: the user this
            // process runs as. Other sessions answer that there is no token.
            if (session != wtsGetActiveConsoleSessionId()) {
                setLastError(ERROR_NO_TOKEN);
                return false;
            }
            identity = TokenIdentity{};
            identity->userSid = sidForUid(::getuid());
            identity->sessionId = session;
        }
        token = createTokenHandle(std::move(*identity), TokenPrimary);
        return true;
    } catch (...) {
        setLastError(ERROR_INVALID_DATA);
        return false;
    }
}

bool createEnvironmentBlock(void*& environment, Handle token, bool inherit) noexcept
{
    try {
        TokenIdentity identity;
        TokenType type = TokenPrimary;
        if (!internals::tokenIdentity(token, TOKEN_QUERY, identity, type)) {
            return false;
        }
        std::u16string block;
        for (const auto& variable : userVariables(identity.userSid, inherit)) {
            append(block, variable);
        }
        // Each variable ends with a zero and the block with one more. "A=1" and "B=2" make
        // 3+1+3+1+1 = 9 units, or 18 bytes.
        block.push_back(u'\0');
        void* memory = internals::allocateBlock(internals::BlockFamily::Environment, block.size() * sizeof(char16_t), false);
        if (memory == nullptr) {
            return false;
        }
        std::memcpy(memory, block.data(), block.size() * sizeof(char16_t));
        // Set only once the block is complete, so a failed call leaves the caller's pointer as it
        // was.
        environment = memory;
        return true;
    } catch (...) {
        setLastError(ERROR_INVALID_DATA);
        return false;
    }
}

bool destroyEnvironmentBlock(void* environment) noexcept
{
    // A pointer that releaseBlock refuses fails the same way as null, so the caller gets an error
    // for a block that does not belong to the Environment family.
    if (environment == nullptr || !internals::releaseBlock(internals::BlockFamily::Environment, environment)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

bool createProcessAsUser(Handle token, const std::string& applicationName, const std::string& commandLine,
                         std::uint32_t creationFlags, const void* environment, const std::string& currentDirectory,
                         const StartupInfo&, ProcessInformation& information) noexcept
{
    try {
        TokenIdentity identity;
        TokenType type = TokenPrimary;
        // All three rights are asked for at once; a token opened for query alone is not enough to
        // start a process.
        if (!internals::tokenIdentity(token, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, identity, type)) {
            return false;
        }
        if (type != TokenPrimary) {
            setLastError(ERROR_BAD_TOKEN_TYPE);
            return false;
        }
        // The token's SID has to map to a host identity before anything else is prepared, because
        // the child is to run under it.
        const auto ids = internals::hostIdentity(identity.userSid);
        if (!ids) {
            return false;
        }
        auto request = internals::startRequestFromCommandLine(applicationName, commandLine, currentDirectory);
        if (!request) {
            return false;
        }
        // With a null pointer the request's environment stays unset, which startChild can tell
        // apart from an empty list.
        if (environment != nullptr) {
            // The flag decides how the block is read. Blocks from createEnvironmentBlock hold
            // UTF-16, so they must be passed with CREATE_UNICODE_ENVIRONMENT.
            request->environment =
                internals::environmentVariables(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
            if (!request->environment) {
                setLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
        }
        // Elevation comes from the token and not from the calling process, so an elevated caller
        // can start an unelevated child.
        request->elevated = identity.elevated;
        request->identity = *ids;
        request->account = identity.userSid;
        return internals::startChild(*request, information);
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

namespace internals {

// Splits a block into its variables, answering nothing when the closing empty entry is not found
// within the limit. For "A=1", "B=2" in 9 units, the scan stops at 3, then at 7, and at position 8
// meets a zero at once, which ends the list. A block of a single zero gives an empty list.
std::optional<std::vector<std::string>> environmentVariables(const void* environment, bool unicode)
{
    std::size_t blockBytes = 0;
    const bool known = isLiveBlock(BlockFamily::Environment, environment, &blockBytes);
    const std::size_t unitSize = unicode ? sizeof(char16_t) : 1;
    // A live block of this layer is bounded by its own size, so 18 bytes allow 9 UTF-16 units or
    // 18 single bytes. For other pointers the size is unknown and the general maximum applies.
    const std::size_t limit = known ? blockBytes / unitSize : maximumBlockUnits;
    std::vector<std::string> variables;
    std::size_t position = 0;
    for (;;) {
        std::size_t end = position;
        while (end < limit && (unicode ? static_cast<const char16_t*>(environment)[end] != u'\0'
                                       : static_cast<const char*>(environment)[end] != '\0')) {
            ++end;
        }
        // Must come before the test for the empty entry: at the limit no terminator was seen, and
        // an end equal to the position would otherwise pass for the end of the block.
        if (end >= limit) {
            return std::nullopt;
        }
        if (end == position) {
            return variables;
        }
        if (unicode) {
            const char16_t* start = static_cast<const char16_t*>(environment) + position;
            const int length = static_cast<int>(end - position);
            const int bytes = wideCharToMultiByte(CP_UTF8, 0, start, length, nullptr, 0);
            std::string text(static_cast<std::size_t>(bytes), '\0');
            wideCharToMultiByte(CP_UTF8, 0, start, length, text.data(), bytes);
            variables.push_back(std::move(text));
        } else {
            variables.emplace_back(static_cast<const char*>(environment) + position, end - position);
        }
        // Steps over the terminator to the start of the next entry.
        position = end + 1;
    }
}

} // namespace internals

} // namespace oslayer

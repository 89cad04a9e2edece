/*
 * Starts a program on behalf of the user at the console, optionally elevated, for a caller
 * privileged enough to obtain that user's token. RunUserProcess is the main path: it takes the
 * token of the active console session or of its own process, turns it into a primary token, builds
 * an environment block from the base token and creates the process with both. The helpers answer
 * questions about tokens and own what they acquire, so each early return releases handles, SIDs
 * and the environment block. Failures are logged where they occur, and callers get only a false or
 * a result code.
 */
#include "updater/service_client/UserSessionProcess.h"

#include "logging/LogTemplate.h"
#include "oslayer/processes/Desktop.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"
#include "oslayer/processes/UserSessions.h"

#include <filesystem>
#include <vector>

namespace holvex::operating_system {

using oslayer::getLastError;
using process_launching::Pid;

namespace {

constexpr std::uint32_t inputIdleMilliseconds = 1000;
// The visible desktop of the interactive window station. A process started from a service would
// otherwise not be tied to the desktop the user sees.
constexpr const char* interactiveDesktop = "WinSta0\\Default";
// The Unicode flag must match the block from createEnvironmentBlock, which Windows builds in
// Unicode; without it the block would be read as ANSI text. The detached flag keeps the new
// process from inheriting the caller's console.
constexpr std::uint32_t creationFlags =
    oslayer::CREATE_UNICODE_ENVIRONMENT | oslayer::NORMAL_PRIORITY_CLASS | oslayer::DETACHED_PROCESS;

/// The token's information of one class in a buffer of the size it asks for; empty after the
/// size question answered anything but ERROR_INSUFFICIENT_BUFFER (`sizeError` true) or the read
/// failed (`sizeError` false), with the last error telling why.
std::vector<std::uint8_t> tokenInformation(oslayer::Handle token, oslayer::TokenInformationClass informationClass,
                                           bool& sizeError)
{
    std::uint32_t needed = 0;
    sizeError = true;
    // Asking with no buffer is meant to fail with ERROR_INSUFFICIENT_BUFFER while storing the
    // needed size. Any other outcome, even success, leaves no size to work with.
    if (oslayer::getTokenInformation(token, informationClass, nullptr, 0, needed)
        || getLastError() != oslayer::ERROR_INSUFFICIENT_BUFFER) {
        return {};
    }
    // From here on an empty result means that the read failed, not the size question; callers
    // choose their log text by this flag.
    sizeError = false;
    std::vector<std::uint8_t> buffer(needed);
    if (!oslayer::getTokenInformation(token, informationClass, buffer.data(), needed, needed)) {
        return {};
    }
    return buffer;
}

/// The token's linked token, or an invalid one with the last error.
UniqueHandle linkedToken(oslayer::Handle token)
{
    oslayer::TokenLinkedTokenInformation linked;
    std::uint32_t length = 0;
    if (!oslayer::getTokenInformation(token, oslayer::TokenLinkedToken, &linked, sizeof linked, length)) {
        return UniqueHandle();
    }
    // The query opens a new handle that the caller has to close, so it goes straight into an
    // owner.
    return UniqueHandle(linked.linkedToken);
}

} // namespace

EnvironmentBlock::~EnvironmentBlock()
{
    release();
}

// Frees a block already held before giving out the address, since the call that fills it
// overwrites the pointer and the old block would leak.
void** EnvironmentBlock::receive() noexcept
{
    release();
    return &block_;
}

void EnvironmentBlock::release() noexcept
{
    if (block_ != nullptr && !oslayer::destroyEnvironmentBlock(block_)) {
        logging::logError("Couldn't close environment block, error code {}", getLastError());
    }
    // Cleared even when destroying failed, so that the destructor or a later receive() does not
    // try the same block twice.
    block_ = nullptr;
}

// Zero is the only success; a timeout and an error both give false. A console program has no input
// queue to wait for and so fails here too, which is why RunUserProcess only warns about it.
bool waitForInputIdle(oslayer::Handle process, std::uint32_t milliseconds)
{
    const std::uint32_t result = oslayer::waitForInputIdle(process, milliseconds);
    if (result != 0) {
        logging::logWarning("Waiting for process initialization failed. Return code: {}.", result);
        return false;
    }
    return true;
}

// Makes the primary token that creating a process requires. With elevated set it starts from the
// linked token, which for an administrator under UAC is the full one, and falls back to the given
// token where no linked one exists. primaryToken is assigned only on success.
bool duplicatePrimaryToken(oslayer::Handle token, bool elevated, UniqueHandle& primaryToken)
{
    UniqueHandle linked;
    if (elevated) {
        linked = linkedToken(token);
        if (!linked.isValid()) {
            const oslayer::ErrorCode error = getLastError();
            if (error == oslayer::ERROR_NO_SUCH_LOGON_SESSION) {
                // This error means that the token has no linked partner, as with an account that
                // UAC does not split. The call with false skips the lookup, so the recursion goes
                // one level deep.
                return duplicatePrimaryToken(token, false, primaryToken);
            }
            if (error == oslayer::ERROR_INVALID_PARAMETER && !isVistaOrLater()) {
                logging::logInformation(
                    "Couldn't get TokenLinkedToken from user token (os == Windows XP), error code {}", error);
                return duplicatePrimaryToken(token, false, primaryToken);
            }
            logging::logError("Couldn't get TokenLinkedToken from user token, error code {}", error);
            return false;
        }
    }
    oslayer::Handle duplicate = oslayer::NULL_HANDLE;
    // These are the three rights that creating a process as a user demands of its token.
    constexpr std::uint32_t access = oslayer::TOKEN_QUERY | oslayer::TOKEN_DUPLICATE | oslayer::TOKEN_ASSIGN_PRIMARY;
    // A linked token may arrive as an impersonation token, so it cannot be used directly;
    // TokenPrimary makes the copy the kind that process creation accepts.
    if (!oslayer::duplicateTokenEx(linked.isValid() ? linked.get() : token, access, nullptr,
                                   oslayer::SecurityImpersonation, oslayer::TokenPrimary, duplicate)) {
        logging::logError("Couldn't duplicate linked token, error code {}", getLastError());
        return false;
    }
    primaryToken.reset(duplicate);
    return true;
}

// Looks for the Administrators group in the token's group list, preferring the linked token
// because UAC gives an administrator a filtered one at logon. Without a linked token the given one
// is examined. Every failure to find out answers false.
bool isUserAdmin(oslayer::Handle token)
{
    UniqueHandle unfiltered = linkedToken(token);
    if (!unfiltered.isValid()) {
        logging::logInformation("Unable to get unfiltered token, error: '{}'. Assuming UAC is disabled.",
                                getLastError());
    }
    const oslayer::Handle asked = unfiltered.isValid() ? unfiltered.get() : token;
    bool sizeError = false;
    const std::vector<std::uint8_t> buffer = tokenInformation(asked, oslayer::TokenGroups, sizeError);
    if (buffer.empty()) {
        if (sizeError) {
            logging::logError("Unable to determine user groups size, error: '{}'. Assuming user is not an admin.",
                              getLastError());
        } else {
            logging::logError("Unable to get groups for user token, error: '{}'. Assuming user is not an admin or "
                              "UAC is disabled.",
                              getLastError());
        }
        return false;
    }
    oslayer::PSID administrators = nullptr;
    // Two sub-authorities under the NT authority, the built-in domain (32) and the administrators
    // alias (544), make the well-known SID S-1-5-32-544. The remaining zeros are ignored because
    // the count is 2.
    if (!oslayer::allocateAndInitializeSid(oslayer::SECURITY_NT_AUTHORITY, 2, oslayer::SECURITY_BUILTIN_DOMAIN_RID,
                                           oslayer::DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, administrators)) {
        logging::logError("Unable to get identifier of admin security group, error: '{}'. Assuming user is not an "
                          "admin.",
                          getLastError());
        return false;
    }
    const UniqueSid administratorsSid(administrators);
    // The SIDs in the list point into buffer, so buffer has to stay alive and unchanged until the
    // loop is done.
    const auto* groups = reinterpret_cast<const oslayer::TokenGroupsInformation*>(buffer.data());
    for (std::uint32_t index = 0; index < groups->groupCount; ++index) {
        if (oslayer::equalSid(groups->groups[index].sid, administratorsSid.get())) {
            return true;
        }
    }
    return false;
}

// Compares the user SID of the process's own token with that of the local system account. Each
// failure is logged and answered with false, so a false can also mean "could not tell".
bool isRunBySystem()
{
    oslayer::Handle handle = oslayer::NULL_HANDLE;
    if (!oslayer::openProcessToken(oslayer::getCurrentProcess(), oslayer::TOKEN_QUERY, handle)) {
        logging::logError("Failed to open current process token. Assuming it's not run by SYSTEM. Code: {}",
                          getLastError());
        return false;
    }
    const UniqueHandle token(handle);
    bool sizeError = false;
    const std::vector<std::uint8_t> buffer = tokenInformation(token.get(), oslayer::TokenUser, sizeError);
    if (buffer.empty()) {
        if (sizeError) {
            logging::logError("Failed to get the required buffer length for token information. Assuming current "
                              "process is not run by SYSTEM. Code: {}",
                              getLastError());
        } else {
            logging::logError("Failed to get token information. Assuming current process is not run by SYSTEM. "
                              "Code: {}",
                              getLastError());
        }
        return false;
    }
    oslayer::PSID system = nullptr;
    // One sub-authority (18) under the NT authority gives S-1-5-18, the local system account.
    if (!oslayer::allocateAndInitializeSid(oslayer::SECURITY_NT_AUTHORITY, 1, oslayer::SECURITY_LOCAL_SYSTEM_RID, 0, 0,
                                           0, 0, 0, 0, 0, system)) {
        logging::logError("Failed to allocate and initialize SYSTEM SID. Assuming current process is not run by "
                          "SYSTEM. Code: {}",
                          getLastError());
        return false;
    }
    const UniqueSid systemSid(system);
    const auto* user = reinterpret_cast<const oslayer::TokenUserInformation*>(buffer.data());
    if (oslayer::equalSid(user->user.sid, systemSid.get())) {
        logging::logInformation("Current process is run by SYSTEM.");
        return true;
    }
    logging::logInformation("Current process is not run by SYSTEM. Code: {}", getLastError());
    return false;
}

// Returns one of three codes: succeeded, failed, or elevation required. pid is written only on
// success, and standard exceptions end as the failed code.
std::int32_t RunUserProcess(const std::string& executablePath, const std::string& commandLine,
                            const std::string& workingDirectory, bool elevated, Pid& pid,
                            bool allowSystemImpersonation, const std::string& shownCommandLine)
{
    // A caller that passes shownCommandLine has it logged in place of the real command line; the
    // process itself still gets commandLine.
    const std::string& shown = shownCommandLine.empty() ? commandLine : shownCommandLine;
    try {
        const oslayer::SessionId session = oslayer::wtsGetActiveConsoleSessionId();
        // With nobody attached to the physical console there is no user to start the process for.
        if (session == oslayer::NO_CONSOLE_SESSION) {
            logging::logError("Failed to get active console session ID.");
            return runUserProcessFailed;
        }
        oslayer::Handle handle = oslayer::NULL_HANDLE;
        // Windows grants this token only to a caller running as the local system account, so an
        // ordinary process ends here.
        if (!oslayer::wtsQueryUserToken(session, handle)) {
            logging::logError("Couldn't get query user token, error code {}", getLastError());
            return runUserProcessFailed;
        }
        UniqueHandle baseToken(handle);
        // The process's own token is used only if all three hold: the caller allows it, elevation
        // is wanted, and the user is no administrator. An administrator's own token can be raised
        // through its linked one, while a standard user's has nothing to raise.
        if (allowSystemImpersonation && elevated && !isUserAdmin(baseToken.get())) {
            logging::logInformation("RunUserProcess will use SYSTEM impersonation for elevated process: {}",
                                    logging::outsideText(shown));
            baseToken.reset();
            if (!oslayer::openProcessToken(oslayer::getCurrentProcess(), oslayer::TOKEN_ALL_ACCESS, handle)) {
                logging::logError("Couldn't open process token, error code {}", getLastError());
                return runUserProcessFailed;
            }
            baseToken.reset(handle);
        } else {
            logging::logInformation("RunUserProcess will use current user impersonation for elevated process: {}",
                                    logging::outsideText(shown));
        }
        UniqueHandle primaryToken;
        if (!duplicatePrimaryToken(baseToken.get(), elevated, primaryToken)) {
            return runUserProcessFailed;
        }
        EnvironmentBlock environment;
        // Built from the base token, so the variables belong to the account chosen above; false
        // keeps the caller's own variables out of the block.
        if (!oslayer::createEnvironmentBlock(*environment.receive(), baseToken.get(), false)) {
            logging::logError("Couldn't create user environment block, error code {}", getLastError());
            return runUserProcessFailed;
        }
        // Computed even when a working directory was given, because it is logged. absolute() can
        // throw, which the handler at the end turns into the failed code.
        const std::string defaultDirectory = std::filesystem::absolute(executablePath).parent_path().string();
        logging::logInformation("Default working dir: {}", logging::outsideText(defaultDirectory));
        const std::string directory = workingDirectory.empty() ? defaultDirectory : workingDirectory;

        oslayer::StartupInfo startup;
        startup.desktop = interactiveDesktop;
        oslayer::ProcessInformation started;
        if (!oslayer::createProcessAsUser(primaryToken.get(), executablePath, commandLine, creationFlags,
                                          environment.get(), directory, startup, started)) {
            const oslayer::ErrorCode error = getLastError();
            // Reported as a code of its own so that the caller can tell a refused elevation from
            // other failures. Without elevated, the same error counts as a plain failure.
            if (elevated && error == oslayer::ERROR_ELEVATION_REQUIRED) {
                logging::logError("Couldn't create process as user due to elevation issues");
                return runUserProcessElevationRequired;
            }
            logging::logError("Couldn't create process as user.\nProcess path: {}, command line {}, working "
                              "directory: {}, error code {}",
                              logging::outsideText(executablePath), logging::outsideText(shown),
                              logging::outsideText(directory), error);
            return runUserProcessFailed;
        }
        // The process is already running at this point, so a failed wait is only logged and does
        // not change the result.
        if (!operating_system::waitForInputIdle(started.process, inputIdleMilliseconds)) {
            logging::logWarning("Waiting for process initialization failed for {}.",
                                logging::outsideText(executablePath));
        }
        // Closing the handle does not end the process; the caller follows it by pid from here on.
        if (!oslayer::closeHandle(started.process)) {
            logging::logInformation("Couldn't close process handle, error code {}", getLastError());
        }
        logging::logInformation("Created {} process (id: {}) as user. Process path: {}, command line {}, working "
                                "directory: {}",
                                elevated ? "elevated" : "not elevated", started.processId,
                                logging::outsideText(executablePath), logging::outsideText(shown),
                                logging::outsideText(directory));
        pid = Pid(started.processId);
        return runUserProcessSucceeded;
    } catch (const std::exception& error) {
        logging::logError("Couldn't create process as user: {}", logging::outsideText(error.what()));
        return runUserProcessFailed;
    }
}

} // namespace holvex::operating_system

/*
 * Works out which user is logged on at the machine's console, independent of the account this
 * process runs under, and starts programs elevated. The path runs from a process snapshot to the
 * token of explorer.exe in the console session, from that token to a copied SID, and from the SID
 * to a registry path under HKEY_USERS. Failures along it are logged where they occur and passed up
 * as an invalid handle, a null SID or false, so callers test results. The release functions at the
 * top give each kind of owned resource back through its matching system call.
 */
#include "foundation/windows/InteractiveUser.h"

#include "logging/LogTemplate.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/processes/Shell.h"
#include "oslayer/system/SystemInfo.h"
#include "oslayer/WinError.h"

#include <Poco/Exception.h>
#include <Poco/UnicodeConverter.h>

#include <vector>

namespace holvex::operating_system {

using oslayer::getLastError;

// --- Owners ------------------------------------------------------------------------------------

void KernelHandleKind::release(Value handle) noexcept
{
    if (!oslayer::closeHandle(handle)) {
        logging::logError("Failed to close handle: error {}.", getLastError());
    }
}

// FreeSid answers null on success. It belongs to SIDs made by AllocateAndInitializeSid, so the
// heap block returned by GetCurrentUserSID must not be put in this kind of owner.
void SidKind::release(Value sid) noexcept
{
    if (oslayer::freeSid(sid) != nullptr) {
        logging::logError("Failed to free SID: error {}.", getLastError());
    }
}

void LocalMemoryKind::release(Value block) noexcept
{
    if (oslayer::localFree(block) != nullptr) {
        logging::logError("Failed to free local: error {}.", getLastError());
    }
}

void GlobalMemoryKind::release(Value block) noexcept
{
    // GlobalUnlock returns 0 both when the last lock is gone and when it fails; the last error
    // tells the two apart. The unlock comes before the free, and a failed unlock is logged without
    // stopping the free.
    if (oslayer::globalUnlock(block) == 0 && getLastError() != oslayer::ERROR_SUCCESS) {
        logging::logError("Failed to unlock DACLSD: error {}.", getLastError());
    }
    if (oslayer::globalFree(block) != nullptr) {
        logging::logError("Failed to free DACLSD: error {}.", getLastError());
    }
}

// --- The interactive user ----------------------------------------------------------------------

namespace {

void freeTokenMemory(void* block)
{
    if (!oslayer::heapFree(oslayer::getProcessHeap(), 0, block)) {
        logging::logError("Failed to free the user token memory, error code {}.", getLastError());
    }
}

} // namespace

// The caller owns the returned token and must close it. It is opened with TOKEN_DUPLICATE alone,
// so it has to be duplicated before its user can be queried. Failure is INVALID_HANDLE_VALUE, not
// null.
oslayer::Handle activeSessionProcessToken(const std::u16string& executableName)
{
    const std::string name = wideToUtf8(executableName);
    const UniqueHandle snapshot(oslayer::createToolhelp32Snapshot(oslayer::TH32CS_SNAPPROCESS, 0));
    if (!snapshot.isValid()) {
        logging::logError("Failed to generate process snapshot, error code {}.", getLastError());
        return oslayer::INVALID_HANDLE_VALUE;
    }
    // This is the session attached to the physical console, so a user connected through Remote
    // Desktop is not the one found here.
    const oslayer::SessionId activeSession = oslayer::wtsGetActiveConsoleSessionId();
    if (activeSession == oslayer::NO_CONSOLE_SESSION) {
        logging::logError("Failed to get active console session ID.");
        return oslayer::INVALID_HANDLE_VALUE;
    }

    std::vector<std::string> checked;
    oslayer::ProcessEntry entry;
    // A matching process that cannot be used is skipped with a warning and the walk goes on, since
    // another instance may still yield a token. The first token opened wins.
    for (bool more = oslayer::process32First(snapshot.get(), entry); more;
         more = oslayer::process32Next(snapshot.get(), entry)) {
        checked.push_back(entry.exeFile);
        // The comparison is exact, including case, so the name must be spelled as the snapshot
        // reports it.
        if (entry.exeFile != name) {
            continue;
        }
        oslayer::SessionId session = 0;
        if (!oslayer::processIdToSessionId(entry.processId, session)) {
            logging::logWarning("Failed to get the mapping from process ID to session ID for the process '{}', error code {}.",
                                name, getLastError());
            continue;
        }
        // Each logged-on user can have a process of this name. With console session 2, for
        // example, an instance in session 1 is passed over, which keeps another user's token from
        // being returned.
        if (session != activeSession) {
            logging::logWarning("The process session ID is not equal to the current active console session ID while "
                                "getting the process token from the process '{}'.",
                                name);
            continue;
        }
        const UniqueHandle process(oslayer::openProcess(oslayer::MAXIMUM_ALLOWED, false, entry.processId));
        if (!process.isValid()) {
            logging::logWarning("Failed to open the process while getting process token from process '{}', error code {}.",
                                name, getLastError());
            continue;
        }
        oslayer::Handle token = oslayer::NULL_HANDLE;
        if (oslayer::openProcessToken(process.get(), oslayer::TOKEN_DUPLICATE, token)) {
            return token;
        }
        logging::logWarning("Failed while to duplicate the process token for the process '{}', error code {}.", name,
                            getLastError());
    }

    // Read before any logging can overwrite it. ERROR_NO_MORE_FILES is the normal end of the walk;
    // any other code means that the list was cut short.
    const oslayer::ErrorCode walkError = getLastError();
    if (walkError == oslayer::ERROR_NO_MORE_FILES) {
        logging::logWarning("Either no processes exist or the snapshot did not contain process information while "
                            "searching for the process '{}' and having checked {} processes.",
                            name, checked.size());
    } else {
        logging::logError("Failure while processing the process snapshot, error code {}. The process snapshot was "
                          "looking for the process '{}' and was able to check {} processes.",
                          walkError, name, checked.size());
    }
    if (logging::isDebugEnabled()) {
        std::string names;
        for (const auto& checkedName : checked) {
            names += '\t';
            names += checkedName;
            names += '\n';
        }
        logging::logDebug("Processes checked against the process '{}':\n{}", name, names);
    }
    return oslayer::INVALID_HANDLE_VALUE;
}

// Returns a SID allocated on the process heap, which the caller frees with heapFree, or null on
// failure.
oslayer::PSID GetCurrentUserSID()
{
    // The shell runs as the logged-on user, so its token names that user even when this process
    // runs under another account.
    const UniqueHandle token(activeSessionProcessToken(u"explorer.exe"));
    if (!token.isValid()) {
        logging::logError("Failure getting the token for 'explorer.exe' the current user's security identifier.");
        return nullptr;
    }
    oslayer::Handle duplicated = oslayer::NULL_HANDLE;
    const oslayer::SecurityAttributes attributes{nullptr, false};
    // The duplicate is requested with MAXIMUM_ALLOWED because the source token does not carry the
    // right to query it.
    if (!oslayer::duplicateTokenEx(token.get(), oslayer::MAXIMUM_ALLOWED, &attributes, oslayer::SecurityIdentification,
                                   oslayer::TokenPrimary, duplicated)) {
        logging::logError("Failed to duplicate the explorer token, error code {}.", getLastError());
        return nullptr;
    }
    const UniqueHandle userToken(duplicated);

    std::uint32_t size = 0;
    // This call passes no buffer just to learn the size, so ERROR_INSUFFICIENT_BUFFER is the
    // expected outcome and not a failure.
    if (!oslayer::getTokenInformation(userToken.get(), oslayer::TokenUser, nullptr, 0, size)
        && getLastError() != oslayer::ERROR_INSUFFICIENT_BUFFER) {
        logging::logError("Failed getting the number of bytes needed for the token information, error code {}.",
                          getLastError());
        return nullptr;
    }
    void* information = oslayer::heapAlloc(oslayer::getProcessHeap(), oslayer::HEAP_ZERO_MEMORY, size);
    if (information == nullptr) {
        logging::logError("Failed to create the memory for the user token.");
        return nullptr;
    }
    if (!oslayer::getTokenInformation(userToken.get(), oslayer::TokenUser, information, size, size)) {
        logging::logError("Failed to get the user token information with the error code {}.", getLastError());
        freeTokenMemory(information);
        return nullptr;
    }
    // This pointer leads into the information block, so the SID must be copied before that block
    // is freed.
    const oslayer::PSID userSid = static_cast<oslayer::TokenUserInformation*>(information)->user.sid;
    const std::uint32_t sidLength = oslayer::getLengthSid(userSid);
    oslayer::PSID sid = oslayer::heapAlloc(oslayer::getProcessHeap(), oslayer::HEAP_ZERO_MEMORY, sidLength);
    if (sid == nullptr) {
        logging::logError("Failed to create the memory for the user's SID.");
        freeTokenMemory(information);
        return nullptr;
    }
    if (!oslayer::copySid(sidLength, sid, userSid)) {
        logging::logError("Failed to copy the security identifier, error code {}.", getLastError());
        freeTokenMemory(information);
        oslayer::heapFree(oslayer::getProcessHeap(), 0, sid);
        return nullptr;
    }
    freeTokenMemory(information);
    return sid;
}

bool currentUserRegistryRoot(std::string& root)
{
    const oslayer::PSID sid = GetCurrentUserSID();
    if (sid == nullptr) {
        logging::logWarning("GetCurrentUserSID() failed");
        return false;
    }
    char* sidText = nullptr;
    const bool converted = oslayer::convertSidToStringSid(sid, sidText);
    // Saved at once, because the two frees below may change the last error before it is logged.
    // The text comes from the local allocator and the SID from the process heap, hence the
    // different calls.
    const oslayer::ErrorCode error = getLastError();
    std::string text;
    if (sidText != nullptr) {
        text = sidText;
        oslayer::localFree(sidText);
    }
    oslayer::heapFree(oslayer::getProcessHeap(), 0, sid);
    if (!converted) {
        logging::logWarning("ConvertSidToStringSidA failed with error {}", error);
        return false;
    }
    // HKEY_CURRENT_USER would follow the account of this process, so the user's hive is named by
    // SID: S-1-5-18 would give HKEY_USERS\S-1-5-18.
    root = "HKEY_USERS\\" + text;
    return true;
}

// The suffix is appended unchanged, so it must begin with a backslash. On failure the path keeps
// its old value.
bool currentUserRegistryPath(std::string& path, const std::string& suffix)
{
    std::string root;
    if (!currentUserRegistryRoot(root)) {
        return false;
    }
    path = root + suffix;
    return true;
}

bool currentUserClientRegistryPath(std::string& path)
{
    return currentUserRegistryPath(path, "\\SOFTWARE\\QuvCorp\\Holvex");
}

bool isVistaOrLater()
{
    oslayer::OsVersionInfo version;
    oslayer::getVersionEx(version);
    // Windows XP and Server 2003 report major version 5, Vista reports 6.
    return version.majorVersion > 5;
}

fundamentals::Optional<UniqueHandle> shellExecuteElevated(const std::u16string& file, const std::u16string& folder,
                                                          const std::u16string& parameters)
{
    oslayer::ShellExecuteInfo info;
    // SEE_MASK_NOCLOSEPROCESS makes the call hand back the process handle that the result owns;
    // SEE_MASK_NOASYNC makes it finish the launch before returning.
    info.mask = oslayer::SEE_MASK_NOASYNC | oslayer::SEE_MASK_NOCLOSEPROCESS;
    info.window = oslayer::NULL_HANDLE;
    info.verb = isVistaOrLater() ? "runas" : "";
    info.file = wideToUtf8(file);
    info.parameters = wideToUtf8(parameters);
    info.directory = wideToUtf8(folder);
    info.show = oslayer::SW_SHOWNORMAL;
    if (oslayer::shellExecuteEx(info)) {
        return fundamentals::Optional<UniqueHandle>(UniqueHandle(info.process));
    }
    // A declined prompt and a real failure differ in the log alone; both give the caller an empty
    // result.
    const oslayer::ErrorCode error = getLastError();
    if (error == oslayer::ERROR_CANCELLED) {
        logging::logError("User refused elevation.");
    } else {
        logging::logError("Privilege elevation failed ({})! Cannot continue.", error);
    }
    return {};
}

// A Poco conversion error is logged and not passed on, so the caller may receive an empty string
// for text that was not empty.
std::string wideToUtf8(const std::u16string& text)
{
    std::string converted;
    try {
        const Poco::UTF16String wide(text.begin(), text.end());
        Poco::UnicodeConverter::convert(wide, converted);
    } catch (const Poco::Exception& error) {
        logging::logError(error, "Wide string conversion failed.");
    }
    return converted;
}

} // namespace holvex::operating_system

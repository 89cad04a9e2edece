/*
 * Starts programs, shortcuts, folders and documents the way the Windows shell does, with a seeded
 * policy standing in for the consent prompt. A call passes from the verb check through the consent
 * decision, which applies to "runas" alone, to a helper that turns the file into a start request
 * for startChild. Nothing is started until the consent answer has been recorded and has allowed
 * it. The plain call wraps the extended one and turns its last error into the old numeric codes.
 * Policy, opener and prompt record live in machine seeds that are read anew on each use, so a
 * changed seed takes effect at the next call.
 */
#include "oslayer/processes/Shell.h"
#include "oslayer/processes/ShellInternal.h"

#include "oslayer/processes/CommandLine.h"
#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/processes/ProcessStartInternal.h"
#include "oslayer/processes/ProcessTableInternal.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/files/Shortcuts.h"

#include <Poco/JSON/Array.h>

#include <filesystem>
#include <vector>

#include <unistd.h>

#include <stdexcept>

namespace oslayer {

using internals::consentSeed;
using internals::openerSeed;
using internals::promptsSeed;

namespace {

constexpr const char* hostOpener = "xdg-open";

// Folds ASCII letters only, independent of the locale. Both texts must end together: "RunAs"
// equals "runas", but "opened" against "open" leaves the loop at index 4 with two characters left
// over and is refused.
bool equalsIgnoringCase(const std::string& left, const char* right)
{
    std::size_t index = 0;
    for (; index < left.size() && right[index] != '\0'; ++index) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(left[index]) != lower(right[index])) {
            return false;
        }
    }
    return index == left.size() && right[index] == '\0';
}

} // namespace

namespace {

/// The arguments a command-line text gives after a program.
std::optional<std::vector<std::string>> splitParameters(const std::string& parameters)
{
    // Windows' rules read the first word of a command line as a program name, with different
    // quoting, so a placeholder takes that position and is dropped afterwards. For example, `-a "b
    // c"` yields "-a" and "b c".
    auto words = commandLineToArgv("program " + parameters);
    if (words) {
        words->erase(words->begin());
    }
    return words;
}

/// Records a prompt under the machine root; a machine without one keeps no record.
void recordPrompt(const ShellExecuteInfo& info, ConsentPolicy answer)
{
    if (!seeds::seedFile(promptsSeed)) {
        return;
    }
    Poco::JSON::Object::Ptr document;
    try {
        document = seeds::readSeedForChange(promptsSeed);
    } catch (const std::exception&) {
        // A record that cannot be read is started again.
        document = new Poco::JSON::Object;
    }
    // A missing "prompts" member and one that is not an array both lead to a new list, which is
    // why the list is set on the document again below.
    Poco::JSON::Array::Ptr prompts = document->has("prompts") ? document->getArray("prompts") : nullptr;
    if (prompts.isNull()) {
        prompts = new Poco::JSON::Array;
    }
    Poco::JSON::Object::Ptr prompt(new Poco::JSON::Object);
    prompt->set("file", info.file);
    prompt->set("parameters", info.parameters);
    prompt->set("directory", info.directory);
    prompt->set("answer", std::string(consentPolicyName(answer)));
    prompts->add(prompt);
    document->set("prompts", prompts);
    seeds::writeSeed(promptsSeed, document);
}

/// Starts what the shell starts for the file; NULL_HANDLE with the last error.
Handle startForShell(const std::string& file, const std::string& parameters, const std::string& directory,
                     bool elevate, bool open)
{
    internals::StartRequest request;
    // A child of an elevated caller is elevated too, whatever the verb.
    request.elevated = elevate || internals::currentProcessElevated();
    request.workingDirectory = directory;
    std::error_code error;
    // Shortcuts are tested before the opener branch; otherwise a .lnk file, which is normally not
    // executable, would be handed to the opener as a document.
    if (isShortcutPath(file)) {
        Shortcut shortcut;
        if (!readShortcut(file, shortcut)) {
            return NULL_HANDLE;
        }
        auto linked = splitParameters(shortcut.arguments);
        auto given = splitParameters(parameters);
        if (!linked || !given) {
            return NULL_HANDLE;
        }
        request.program = shortcut.target;
        request.argv.push_back(shortcut.target);
        // The shortcut's own arguments come first: target "/bin/app" with "-a" and the parameter
        // "b" gives the argv "/bin/app", "-a", "b".
        request.argv.insert(request.argv.end(), linked->begin(), linked->end());
        request.argv.insert(request.argv.end(), given->begin(), given->end());
        if (!shortcut.workingDirectory.empty()) {
            request.workingDirectory = shortcut.workingDirectory;
        }
    } else if (open && !file.empty() && file.find('/') != std::string::npos
               && std::filesystem::exists(file, error)
               && (std::filesystem::is_directory(file, error) || ::access(file.c_str(), X_OK) != 0)) {
        // A folder or a document: the machine's opener shows it.
        request.program = shellOpener();
        request.argv = {request.program, file};
        request.elevated = internals::currentProcessElevated();
    } else {
        auto words = splitParameters(parameters);
        if (!words) {
            return NULL_HANDLE;
        }
        request.program = file;
        request.argv.push_back(file);
        request.argv.insert(request.argv.end(), words->begin(), words->end());
    }
    return internals::startChild(request);
}

} // namespace

bool shellExecuteEx(ShellExecuteInfo& info) noexcept
{
    try {
        // The out fields are cleared first, so a failed call cannot leave a handle or result from
        // an earlier use of the same structure.
        info.process = NULL_HANDLE;
        info.instanceResult = 0;
        const bool elevate = equalsIgnoringCase(info.verb, "runas");
        const bool open = info.verb.empty() || equalsIgnoringCase(info.verb, "open");
        if (!elevate && !open) {
            setLastError(ERROR_NO_ASSOCIATION);
            info.instanceResult = 31; // SE_ERR_NOASSOC
            return false;
        }
        if (elevate) {
            const Consent consent = consentPolicy();
            // Recorded before the answer is acted on, so declined and failed prompts appear in the
            // record as well.
            recordPrompt(info, consent.policy);
            if (consent.policy == ConsentPolicy::Decline) {
                setLastError(ERROR_CANCELLED);
                return false;
            }
            if (consent.policy == ConsentPolicy::Fail) {
                // A "fail" policy seeded without an error carries 0, which would read as success,
                // so access denied takes its place.
                setLastError(consent.failure == 0 ? ERROR_ACCESS_DENIED : consent.failure);
                return false;
            }
        }
        const Handle process = startForShell(info.file, info.parameters, info.directory, elevate, open);
        if (process == NULL_HANDLE) {
            return false;
        }
        // Callers may only test for a value above 32; the number itself carries no meaning.
        info.instanceResult = 42;
        if ((info.mask & SEE_MASK_NOCLOSEPROCESS) != 0) {
            info.process = process;
        } else {
            // The caller did not ask for the handle and would never learn of it, so it has to be
            // closed here.
            closeHandle(process);
        }
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

std::uintptr_t shellExecute(Handle window, const std::string& verb, const std::string& file,
                            const std::string& parameters, const std::string& directory, int show) noexcept
{
    ShellExecuteInfo info;
    info.window = window;
    info.verb = verb;
    info.file = file;
    info.parameters = parameters;
    info.directory = directory;
    info.show = show;
    // The mask stays 0, so shellExecuteEx closes the process handle itself and the caller has
    // nothing to release.
    if (shellExecuteEx(info)) {
        return info.instanceResult;
    }
    switch (getLastError()) {
    case ERROR_FILE_NOT_FOUND: return 2;   // SE_ERR_FNF
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY: return 3;        // SE_ERR_PNF
    case ERROR_ACCESS_DENIED:
    case ERROR_CANCELLED: return 5;        // SE_ERR_ACCESSDENIED
    case ERROR_BAD_EXE_FORMAT: return 11;  // ERROR_BAD_FORMAT
    case ERROR_NO_ASSOCIATION: return 31;  // SE_ERR_NOASSOC
    default: return 0;
    }
}

// An unreadable seed, a missing "program" or a value that is no text all end at the host's opener,
// so a broken seed never makes this throw.
std::string shellOpener()
{
    try {
        const auto document = seeds::readSeed(openerSeed);
        if (!document.isNull() && document->has("program")) {
            return document->getValue<std::string>("program");
        }
    } catch (const std::exception&) {
    }
    return hostOpener;
}

// An unknown policy name counts as accept, while a document that cannot be read yields the default
// consent. For example, policy "fail" with error 5 gives Fail and 5; without "error" the failure
// is 0, which shellExecuteEx replaces.
Consent consentPolicy()
{
    try {
        const auto document = seeds::readSeed(consentSeed);
        if (document.isNull()) {
            return {};
        }
        Consent consent;
        const auto policy = consentPolicyFromName(document->optValue<std::string>("policy", "accept"));
        consent.policy = policy.value_or(ConsentPolicy::Accept);
        consent.failure = static_cast<ErrorCode>(document->optValue<Poco::Int64>("error", 0));
        return consent;
    } catch (const std::exception&) {
        return {};
    }
}

const char* consentPolicyName(ConsentPolicy policy) noexcept
{
    switch (policy) {
    case ConsentPolicy::Accept: return "accept";
    case ConsentPolicy::Decline: return "decline";
    case ConsentPolicy::Fail: return "fail";
    }
    return "";
}

// Compares with consentPolicyName, so both directions share one spelling. The match is
// case-sensitive: "Accept" gives nothing. A new policy must be added to this list as well as to
// the switch above.
std::optional<ConsentPolicy> consentPolicyFromName(const std::string& name)
{
    for (const auto policy : {ConsentPolicy::Accept, ConsentPolicy::Decline, ConsentPolicy::Fail}) {
        if (name == consentPolicyName(policy)) {
            return policy;
        }
    }
    return std::nullopt;
}

} // namespace oslayer

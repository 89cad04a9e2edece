/*
 * Launches programs the way the Windows shell does and keeps the machine's answer to requests for
 * elevation. A launch sorts the verb first, consults the stored policy only for an elevated one,
 * and then splits the parameters and starts the process, so a refusal leaves nothing running. The
 * policy is a small JSON document, asked for anew on each elevated launch.
 */
#include "oslayer/Shell.h"

#include "oslayer/CommandLine.h"
#include "oslayer/MachineSeeds.h"
#include "oslayer/Processes.h"

#include <stdexcept>

namespace oslayer {

namespace {

constexpr const char* consentSeed = "consent";

// The loop stops at the end of the shorter text, so both must have ended for a match: "RunAs"
// equals "runas", but "run" does not. Only A to Z are folded, whatever the locale.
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

bool shellExecuteEx(ShellExecuteInfo& info) noexcept
{
    try {
        // Reset before anything can fail, so a failed call leaves no handle from an earlier use of
        // the structure.
        info.process = NULL_HANDLE;
        info.instanceResult = 0;
        const bool elevate = equalsIgnoringCase(info.verb, "runas");
        if (!elevate && !info.verb.empty() && !equalsIgnoringCase(info.verb, "open")) {
            setLastError(ERROR_NO_ASSOCIATION);
            info.instanceResult = 31; // SE_ERR_NOASSOC
            return false;
        }
        if (elevate) {
            const Consent consent = consentPolicy();
            if (consent.policy == ConsentPolicy::Decline) {
                setLastError(ERROR_CANCELLED);
                return false;
            }
            if (consent.policy == ConsentPolicy::Fail) {
                // A seeded failure without a code would otherwise report error 0, which means
                // success.
                setLastError(consent.failure == 0 ? ERROR_ACCESS_DENIED : consent.failure);
                return false;
            }
        }
        // The parameters are split as the arguments after a program on a command line.
        auto words = commandLineToArgv("program " + info.parameters);
        if (!words) {
            return false;
        }
        // For the parameters a "b c" the words are program, a and b c; dropping the first leaves
        // the two real arguments.
        words->erase(words->begin());
        const Handle process = startProcess(info.file, *words, info.directory);
        if (process == NULL_HANDLE) {
            return false;
        }
        info.instanceResult = 42;
        if ((info.mask & SEE_MASK_NOCLOSEPROCESS) != 0) {
            info.process = process;
        } else {
            // The caller is not given this handle, so it has to be released here.
            closeHandle(process);
        }
        return true;
    } catch (...) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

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

void seedConsentPolicy(const Consent& consent)
{
    Poco::JSON::Object::Ptr document(new Poco::JSON::Object);
    document->set("policy", std::string(consentPolicyName(consent.policy)));
    if (consent.policy == ConsentPolicy::Fail) {
        document->set("error", static_cast<Poco::Int64>(consent.failure));
    }
    seeds::writeSeed(consentSeed, document);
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

std::optional<ConsentPolicy> consentPolicyFromName(const std::string& name)
{
    // Matching is exact, so "Accept" finds nothing. A new policy must be added to this list as
    // well as to the switch.
    for (const auto policy : {ConsentPolicy::Accept, ConsentPolicy::Decline, ConsentPolicy::Fail}) {
        if (name == consentPolicyName(policy)) {
            return policy;
        }
    }
    return std::nullopt;
}

} // namespace oslayer

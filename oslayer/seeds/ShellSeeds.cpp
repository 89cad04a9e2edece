/*
 * Writes the shell's opener and consent policy as small JSON seed documents, and reads back the
 * recorded consent prompts. Each setter builds a fresh document, so nothing of the earlier seed
 * survives. The reader skips what it cannot use instead of failing on it.
 */
#include "oslayer/seeds/ShellSeeds.h"

#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/processes/ShellInternal.h"

#include <Poco/JSON/Array.h>

namespace oslayer {

using internals::consentSeed;
using internals::openerSeed;
using internals::promptsSeed;

void seedShellOpener(const std::optional<std::string>& program)
{
    if (!program) {
        seeds::removeSeed(openerSeed);
        return;
    }
    Poco::JSON::Object::Ptr document(new Poco::JSON::Object);
    document->set("program", *program);
    seeds::writeSeed(openerSeed, document);
}

void seedConsentPolicy(const Consent& consent)
{
    Poco::JSON::Object::Ptr document(new Poco::JSON::Object);
    document->set("policy", std::string(consentPolicyName(consent.policy)));
    // The error code is stored for Fail alone; with another policy consent.failure is dropped.
    if (consent.policy == ConsentPolicy::Fail) {
        document->set("error", static_cast<Poco::Int64>(consent.failure));
    }
    seeds::writeSeed(consentSeed, document);
}

std::vector<ConsentPrompt> consentPrompts()
{
    std::vector<ConsentPrompt> prompts;
    const auto document = seeds::readSeed(promptsSeed);
    if (document.isNull() || !document->has("prompts")) {
        return prompts;
    }
    const auto entries = document->getArray("prompts");
    // getArray gives null when "prompts" holds something other than an array, and the loop then
    // ends at once with an empty result.
    for (std::size_t index = 0; entries && index < entries->size(); ++index) {
        const auto entry = entries->getObject(static_cast<unsigned>(index));
        if (entry.isNull()) {
            continue;
        }
        ConsentPrompt prompt;
        prompt.file = entry->optValue<std::string>("file", "");
        prompt.parameters = entry->optValue<std::string>("parameters", "");
        prompt.directory = entry->optValue<std::string>("directory", "");
        // A missing or unknown answer is read as Accept.
        prompt.answer = consentPolicyFromName(entry->optValue<std::string>("answer", "")).value_or(ConsentPolicy::Accept);
        prompts.push_back(std::move(prompt));
    }
    return prompts;
}

} // namespace oslayer

/*
 * Each setter reads the code-signing seed document, changes its own member and writes the whole
 * document back. The trust root and the clock can therefore be seeded in either order, and setting
 * one leaves the other as it was.
 */
#include "oslayer/seeds/CodeSigningSeeds.h"

#include "oslayer/security/CodeSigningInternal.h"
#include "oslayer/machine/MachineSeedChanges.h"

namespace oslayer {

void seedCodeSigningTrustRoot(const std::string& pemFile)
{
    auto document = seeds::readSeedForChange(internals::codeSigningSeed);
    document->set(internals::trustRootMember, pemFile);
    seeds::writeSeed(internals::codeSigningSeed, document);
}

void seedCodeSigningTime(std::optional<std::int64_t> secondsSince1970)
{
    auto document = seeds::readSeedForChange(internals::codeSigningSeed);
    if (secondsSince1970) {
        document->set(internals::clockMember, Poco::Int64{*secondsSince1970});
    } else {
        document->remove(internals::clockMember);
    }
    seeds::writeSeed(internals::codeSigningSeed, document);
}

} // namespace oslayer

#include "oslayer/seeds/CodeSigningSeeds.h"

#include "oslayer/CodeSigningInternal.h"
#include "oslayer/MachineSeedChanges.h"

namespace oslayer {

void seedCodeSigningTrustRoot(const std::string& pemFile)
{
    auto document = seeds::readSeedForChange(internal::codeSigningSeed);
    document->set(internal::trustRootMember, pemFile);
    seeds::writeSeed(internal::codeSigningSeed, document);
}

void seedCodeSigningTime(std::optional<std::int64_t> secondsSince1970)
{
    auto document = seeds::readSeedForChange(internal::codeSigningSeed);
    if (secondsSince1970) {
        document->set(internal::clockMember, Poco::Int64{*secondsSince1970});
    } else {
        document->remove(internal::clockMember);
    }
    seeds::writeSeed(internal::codeSigningSeed, document);
}

} // namespace oslayer

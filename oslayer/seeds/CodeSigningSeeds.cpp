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

} // namespace oslayer

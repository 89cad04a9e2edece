/*
 * Writes the seeded connection state as one document, or removes that document when there is no
 * state.
 */
#include "oslayer/seeds/NetworkSeeds.h"

#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/network/NetworkInternal.h"

namespace oslayer {

using internals::connectedMember;
using internals::errorMember;
using internals::flagsMember;
using internals::networkSeed;

void seedConnectedState(std::optional<ConnectedStateSeed> seed)
{
    if (!seed) {
        seeds::removeSeed(networkSeed);
        return;
    }
    // Starts from a new document, not the stored one, since all three members are written together
    // and nothing earlier is kept.
    Poco::JSON::Object::Ptr document = new Poco::JSON::Object;
    document->set(connectedMember, seed->connected);
    document->set(flagsMember, seed->flags);
    document->set(errorMember, seed->error);
    seeds::writeSeed(networkSeed, document);
}

} // namespace oslayer

/*
 * Stores the system version and the compatibility layer as one seed document each, or removes the
 * document when the argument is empty. A set call replaces the whole document, so no member of an
 * earlier seed is merged in.
 */
#include "oslayer/seeds/SystemInfoSeeds.h"

#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/system/SystemInfoInternal.h"

#include <stdexcept>
#include <string>

namespace oslayer {

using internals::compatibilitySeed;
using internals::defaultName;
using internals::osVersionSeed;

void seedOsVersion(const std::optional<OsVersion>& version)
{
    if (!version) {
        // Clearing checks for the seed's place first, so the caller gets an exception and not a
        // silent success when there is no machine root.
        if (!seeds::seedFile(osVersionSeed)) {
            throw std::runtime_error("no machine root");
        }
        seeds::removeSeed(osVersionSeed);
        return;
    }
    Poco::JSON::Object::Ptr document(new Poco::JSON::Object);
    document->set("family", std::string(osFamilyName(version->family)));
    // An empty name is stored as the family's default name.
    document->set("name", version->name.empty() ? std::string(defaultName(version->family)) : version->name);
    document->set("major", version->major);
    document->set("minor", version->minor);
    document->set("micro", version->micro);
    seeds::writeSeed(osVersionSeed, document);
}

void seedCompatibilityLayer(const std::optional<CompatibilityLayer>& layer)
{
    if (!layer) {
        if (!seeds::seedFile(compatibilitySeed)) {
            throw std::runtime_error("no machine root");
        }
        seeds::removeSeed(compatibilitySeed);
        return;
    }
    Poco::JSON::Object::Ptr document(new Poco::JSON::Object);
    document->set("systemLibrary", layer->systemLibraryLoaded);
    // An unset version leaves the key out of the document altogether.
    if (layer->version) {
        document->set("version", *layer->version);
    }
    seeds::writeSeed(compatibilitySeed, document);
}

} // namespace oslayer

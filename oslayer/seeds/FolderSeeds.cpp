/*
 * Stores one entry per folder in a shared document, under the folder's name, so changing one
 * folder keeps the others.
 */
#include "oslayer/seeds/FolderSeeds.h"

#include "oslayer/system/KnownFoldersInternal.h"
#include "oslayer/machine/MachineSeedChanges.h"

namespace oslayer {

using internals::foldersSeed;

void setFolderSeed(KnownFolder folder, const FolderSeed& seed)
{
    auto document = seeds::readSeedForChange(foldersSeed);
    // The entry starts empty and replaces the former one whole: seeding only a failure drops a
    // path seeded earlier.
    Poco::JSON::Object::Ptr entry(new Poco::JSON::Object);
    if (seed.path) {
        entry->set("path", *seed.path);
    }
    if (seed.failure) {
        entry->set("failure", static_cast<std::int64_t>(*seed.failure));
    }
    document->set(knownFolderName(folder), entry);
    seeds::writeSeed(foldersSeed, document);
}

void clearFolderSeed(KnownFolder folder)
{
    auto document = seeds::readSeedForChange(foldersSeed);
    document->remove(knownFolderName(folder));
    seeds::writeSeed(foldersSeed, document);
}

} // namespace oslayer

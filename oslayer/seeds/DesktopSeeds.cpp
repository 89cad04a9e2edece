/*
 * Keeps the seeded shell and the seeded windows as two members of one desktop document. Each call
 * reads that document, changes one member and writes it back, so seeding a window leaves the shell
 * alone and the reverse.
 */
#include "oslayer/seeds/DesktopSeeds.h"

#include "oslayer/processes/DesktopInternal.h"
#include "oslayer/machine/MachineSeedChanges.h"

#include <Poco/JSON/Array.h>

namespace oslayer {

using internals::desktopSeed;
using internals::firstSeededWindow;
using internals::seededWindows;

void seedDesktopShell(std::optional<ProcessId> processId)
{
    auto document = seeds::readSeedForChange(desktopSeed);
    if (processId) {
        document->set("shell", static_cast<Poco::Int64>(*processId));
    } else {
        document->remove("shell");
    }
    seeds::writeSeed(desktopSeed, document);
}

Window seedWindow(ProcessId owner)
{
    auto document = seeds::readSeedForChange(desktopSeed);
    const auto windows = seededWindows(document);
    // The number is the first seeded one plus the count of windows already in the document: with
    // two there, the next is firstSeededWindow + 2. Numbers stay distinct because entries are only
    // appended here.
    const Window window{firstSeededWindow + windows.size()};
    Poco::JSON::Array::Ptr entries = document->has("windows") ? document->getArray("windows") : nullptr;
    if (entries.isNull()) {
        entries = new Poco::JSON::Array;
    }
    Poco::JSON::Object::Ptr entry(new Poco::JSON::Object);
    entry->set("window", static_cast<Poco::Int64>(static_cast<std::uintptr_t>(window)));
    entry->set("process", static_cast<Poco::Int64>(owner));
    entries->add(entry);
    document->set("windows", entries);
    seeds::writeSeed(desktopSeed, document);
    return window;
}

} // namespace oslayer

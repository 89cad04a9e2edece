/*
 * Replaces entries in the stored service table and prints that table as JSON, each under one
 * TableLock taken before the read and held until the call returns.
 */
#include "oslayer/seeds/ServiceSeeds.h"

#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/processes/ServiceControlInternal.h"

#include <Poco/JSON/Stringifier.h>

#include <sstream>

namespace oslayer {

using internals::newEntry;
using internals::refresh;
using internals::seedName;
using internals::TableLock;

void seedService(const ServiceConfig& config)
{
    TableLock lock;
    auto table = seeds::readSeedForChange(seedName);
    table->set(config.name, newEntry(config));
    seeds::writeSeed(seedName, table);
}

std::string dumpServices()
{
    TableLock lock;
    auto table = seeds::readSeedForChange(seedName);
    // getNames gives a separate list, so refresh may change the table during the loop.
    for (const auto& name : table->getNames()) {
        refresh(table, name);
    }
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(table, out, 2);
    return out.str();
}

} // namespace oslayer

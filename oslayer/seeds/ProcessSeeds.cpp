/*
 * Edits one process seed document that holds several independent members: the table, the console
 * session, the elevation settings, the process users and the machine-wide failures. Each change
 * reads the document, alters its member and writes the whole back, so the other members survive.
 * Table changes go through ProcessRecord values: seededTable parses the array, the vector is
 * edited, and writeTable rebuilds the array from it. The read and the write are separate steps, so
 * a change made by someone else in between would be overwritten.
 */
#include "oslayer/seeds/ProcessSeeds.h"

#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/processes/ProcessTableInternal.h"

#include <Poco/JSON/Array.h>

#include <algorithm>

namespace oslayer {

using internals::processesSeed;
using internals::readFailures;
using internals::seededTable;

namespace {

// These names serve as keys in a record's failures. The seeding functions store whatever operation
// name they are given and do not compare it with these lists.
const std::vector<std::string> processOperations = {"openProcess", "processIdToSessionId", "openProcessToken",
                                                    "duplicateToken", "getTokenInformation"};
const std::vector<std::string> machineOperations = {"createSnapshot", "walkSnapshot", "initialiseSymbolHandler"};

Poco::JSON::Object::Ptr writeFailures(const std::map<std::string, ErrorCode>& failures)
{
    Poco::JSON::Object::Ptr entries(new Poco::JSON::Object);
    for (const auto& [name, error] : failures) {
        entries->set(name, static_cast<Poco::Int64>(error));
    }
    return entries;
}

// Optional facts are left out when they hold their empty value (no user, creation time 0, no
// failures), so a missing member stands for that value. A new field of ProcessRecord must be
// written here too, or the next change to any process drops it from the document.
Poco::JSON::Object::Ptr writeRecord(const ProcessRecord& record)
{
    Poco::JSON::Object::Ptr entry(new Poco::JSON::Object);
    entry->set("pid", static_cast<Poco::Int64>(record.processId));
    entry->set("parent", static_cast<Poco::Int64>(record.parentProcessId));
    entry->set("name", record.exeFile);
    entry->set("session", static_cast<Poco::Int64>(record.sessionId));
    if (!record.userSid.empty()) {
        entry->set("user", record.userSid);
    }
    entry->set("elevated", record.elevated);
    if (record.creationTime != 0) {
        entry->set("created", static_cast<Poco::UInt64>(record.creationTime));
    }
    if (!record.failures.empty()) {
        entry->set("failures", writeFailures(record.failures));
    }
    return entry;
}

// Replaces the whole array, so the table passed in must hold every process that is to remain. An
// empty table still writes an empty array, which is different from having no member.
void writeTable(Poco::JSON::Object::Ptr& document, const std::vector<ProcessRecord>& table)
{
    Poco::JSON::Array::Ptr entries(new Poco::JSON::Array);
    for (const auto& record : table) {
        entries->add(writeRecord(record));
    }
    document->set("processes", entries);
}

} // namespace

// The member's presence decides, not its content: an empty table counts as seeded, while a
// document that holds only other members does not.
bool processTableSeeded()
{
    const auto document = seeds::readSeed(processesSeed);
    return !document.isNull() && document->has("processes");
}

void seedProcess(const ProcessRecord& record)
{
    auto document = seeds::readSeedForChange(processesSeed);
    auto table = seededTable(document).value_or(std::vector<ProcessRecord>{});
    // A match is replaced as a whole, failures included. Failures set earlier through
    // seedProcessFailure are lost unless the new record carries them.
    const auto existing = std::find_if(table.begin(), table.end(),
                                       [&](const ProcessRecord& entry) { return entry.processId == record.processId; });
    if (existing != table.end()) {
        *existing = record;
    } else {
        table.push_back(record);
    }
    writeTable(document, table);
    seeds::writeSeed(processesSeed, document);
}

bool unseedProcess(ProcessId processId)
{
    auto document = seeds::readSeedForChange(processesSeed);
    auto table = seededTable(document).value_or(std::vector<ProcessRecord>{});
    // remove_if only moves the kept records to the front and answers where they end. If that is
    // still the table's end, nothing matched, and the function leaves without writing.
    const auto end = std::remove_if(table.begin(), table.end(),
                                    [&](const ProcessRecord& entry) { return entry.processId == processId; });
    if (end == table.end()) {
        return false;
    }
    table.erase(end, table.end());
    writeTable(document, table);
    seeds::writeSeed(processesSeed, document);
    return true;
}

void seedEmptyProcessTable()
{
    // Keeps the member with no entries, so the table stays seeded and empty; clearProcessSeed
    // removes the member itself.
    auto document = seeds::readSeedForChange(processesSeed);
    writeTable(document, {});
    seeds::writeSeed(processesSeed, document);
}

void clearProcessSeed()
{
    auto document = seeds::readSeedForChange(processesSeed);
    document->remove("processes");
    seeds::writeSeed(processesSeed, document);
}

void seedActiveConsoleSession(std::optional<SessionId> session)
{
    auto document = seeds::readSeedForChange(processesSeed);
    if (session) {
        document->set("activeConsoleSession", static_cast<Poco::Int64>(*session));
    } else {
        document->remove("activeConsoleSession");
    }
    seeds::writeSeed(processesSeed, document);
}

void seedCurrentProcessElevated(std::optional<bool> elevated)
{
    auto document = seeds::readSeedForChange(processesSeed);
    if (elevated) {
        document->set("currentProcessElevated", *elevated);
    } else {
        document->remove("currentProcessElevated");
    }
    seeds::writeSeed(processesSeed, document);
}

void seedElevationRequired(const std::string& program, ErrorCode error)
{
    auto document = seeds::readSeedForChange(processesSeed);
    Poco::JSON::Object::Ptr programs = document->has("elevationRequired") ? document->getObject("elevationRequired")
                                                                          : nullptr;
    // The first program seeded finds no such member and starts a new object.
    if (programs.isNull()) {
        programs = new Poco::JSON::Object;
    }
    if (error == 0) {
        programs->remove(program);
    } else {
        programs->set(program, static_cast<Poco::Int64>(error));
    }
    document->set("elevationRequired", programs);
    seeds::writeSeed(processesSeed, document);
}

// Users are kept apart from the table, so the process need not have a seeded record, and changes
// to the table do not touch them. JSON member names are text, so the id becomes its decimal form:
// 4242 is stored under "4242".
void seedProcessUser(ProcessId processId, const std::optional<std::string>& userSid)
{
    auto document = seeds::readSeedForChange(processesSeed);
    Poco::JSON::Object::Ptr users = document->has("processUsers") ? document->getObject("processUsers") : nullptr;
    if (users.isNull()) {
        users = new Poco::JSON::Object;
    }
    if (userSid) {
        users->set(std::to_string(processId), *userSid);
    } else {
        users->remove(std::to_string(processId));
    }
    document->set("processUsers", users);
    seeds::writeSeed(processesSeed, document);
}

bool seedProcessFailure(ProcessId processId, const std::string& operation, ErrorCode error)
{
    auto document = seeds::readSeedForChange(processesSeed);
    // Unlike seedProcess, this does not start a table: without one, or without the process in it,
    // the answer is false and nothing is written.
    auto table = seededTable(document);
    if (!table) {
        return false;
    }
    for (auto& record : *table) {
        if (record.processId == processId) {
            if (error == 0) {
                record.failures.erase(operation);
            } else {
                record.failures[operation] = error;
            }
            // The record is a reference into the table, so the table written here already has the
            // change.
            writeTable(document, *table);
            seeds::writeSeed(processesSeed, document);
            return true;
        }
    }
    return false;
}

void seedMachineFailure(const std::string& operation, ErrorCode error)
{
    auto document = seeds::readSeedForChange(processesSeed);
    // Read in full and written back in full, so failures of other operations stay in place.
    auto failures = readFailures(document);
    if (error == 0) {
        failures.erase(operation);
    } else {
        failures[operation] = error;
    }
    document->set("failures", writeFailures(failures));
    seeds::writeSeed(processesSeed, document);
}

const std::vector<std::string>& processFailureOperations()
{
    return processOperations;
}

const std::vector<std::string>& machineFailureOperations()
{
    return machineOperations;
}

} // namespace oslayer

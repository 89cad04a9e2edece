/*
 * Keeps a table of services in a seeded JSON document and answers the Windows service calls from
 * it, running each started service as a process of this host. Calls that need the table go through
 * changeTable, which locks, reads, changes and writes it back as one step. There is no background
 * watcher: refresh compares the recorded process with /proc when a service is looked up, and
 * records the stop or finishes a pending delete then. Rights are worked out once, when a handle is
 * opened or created, and later calls test only the mask stored in the handle.
 */
#include "oslayer/processes/ServiceControl.h"
#include "oslayer/processes/ServiceControlInternal.h"

#include "oslayer/processes/CommandLine.h"
#include "oslayer/Handles.h"
#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/machine/MachineSeeds.h"
#include "oslayer/processes/ProcessStartInternal.h"
#include "oslayer/processes/ProcessTableInternal.h"
#include "oslayer/processes/Processes.h"
#include "oslayer/security/Security.h"

#include <Poco/JSON/Array.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace oslayer {

using internals::newEntry;
using internals::refresh;
using internals::seedName;
using internals::TableLock;

namespace {

/// The kernel's start time of a process (field 22 of /proc/<pid>/stat), empty when it is gone or a
/// zombie; a pid reused by another process shows another start time.
std::string processStartTime(std::uint32_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so only
    // the last one ends it. In "7 (a) b) S 1" the text after it starts at "S", which is field 3;
    // splitting the whole line on blanks would shift every later field.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field) {
        values.push_back(field);
    }
    // values[0] is field 3 (state), so field 22 is values[19].
    if (values.size() < 20 || values[0] == "Z" || values[0] == "X") {
        return {};
    }
    return values[19];
}

// The answer is the object held in the table, not a copy, so a set on it changes what changeTable
// writes. Null when the name is not in the table.
Poco::JSON::Object::Ptr serviceEntry(Poco::JSON::Object::Ptr table, const std::string& name)
{
    return table->has(name) ? table->getObject(name) : nullptr;
}

// The id alone is not enough, as the kernel may give it to another process later. The start time
// recorded by startService must match too. An entry with id 0 has no process, and an empty start
// time never matches.
bool processAlive(Poco::JSON::Object::Ptr entry)
{
    const auto pid = entry->optValue<std::uint32_t>("processId", 0);
    if (pid == 0) {
        return false;
    }
    const std::string started = processStartTime(pid);
    return !started.empty() && started == entry->optValue<std::string>("processStart", "");
}

Poco::JSON::Array::Ptr accessListToJson(const std::vector<ServiceAccessEntry>& entries)
{
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    for (const auto& entry : entries) {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
        item->set("sid", entry.sid);
        item->set("rights", entry.rights);
        array->add(item);
    }
    return array;
}

// A missing list reads as an empty one, which grants nothing to a caller who is not elevated.
std::vector<ServiceAccessEntry> accessListFromJson(Poco::JSON::Object::Ptr entry)
{
    std::vector<ServiceAccessEntry> entries;
    if (auto array = entry->getArray("accessList")) {
        for (std::size_t i = 0; i < array->size(); ++i) {
            auto item = array->getObject(static_cast<unsigned>(i));
            entries.push_back({item->optValue<std::string>("sid", ""), item->optValue<std::uint32_t>("rights", 0)});
        }
    }
    return entries;
}

// A new service names no ordinary user, so until setServiceAccessList adds one, a caller who is
// not elevated gets no rights on it.
std::vector<ServiceAccessEntry> defaultAccessList()
{
    return {{administratorsGroupSid, SERVICE_ALL_ACCESS}, {localSystemSid, SERVICE_ALL_ACCESS}};
}

/// The generic rights mapped onto the service's specific ones.
std::uint32_t mapGeneric(std::uint32_t access)
{
    // The two generic bits are taken out and replaced by specific ones, while other bits pass
    // unchanged: SERVICE_GENERIC_READ | SERVICE_STOP becomes the query and read rights plus
    // SERVICE_STOP. Left in, a generic bit would have to be granted as such by an access entry.
    std::uint32_t mapped = access & ~(SERVICE_GENERIC_READ | SERVICE_GENERIC_EXECUTE);
    if (access & SERVICE_GENERIC_READ) {
        mapped |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_READ_CONTROL | 0x0008 | 0x0080;
    }
    if (access & SERVICE_GENERIC_EXECUTE) {
        mapped |= SERVICE_START | SERVICE_STOP | 0x0040 | 0x0100 | SERVICE_READ_CONTROL;
    }
    return mapped;
}

// An elevated caller has full access whatever the list says. For others the entries for everyone
// and for the user's own SID add up: SERVICE_QUERY_STATUS from one and SERVICE_START from the
// other give both. Entries only grant, so their order does not matter, and other group SIDs are
// not looked at.
std::uint32_t rightsOfCaller(Poco::JSON::Object::Ptr entry)
{
    if (internals::currentProcessElevated()) {
        return SERVICE_ALL_ACCESS;
    }
    const std::string user = currentUserSid();
    std::uint32_t rights = 0;
    for (const auto& ace : accessListFromJson(entry)) {
        if (ace.sid == worldSid || ace.sid == user) {
            rights |= ace.rights;
        }
    }
    return rights;
}

/// Runs a change of the table under its lock; the change answers success and sets the last error.
bool changeTable(const std::function<bool(Poco::JSON::Object::Ptr)>& change, bool write = true) noexcept
{
    try {
        if (!seeds::seedFile(seedName)) {
            return failWith(ERROR_SERVICE_DOES_NOT_EXIST);
        }
        // Taken before the read and held past the write, so that two programs changing the table
        // at once cannot overwrite each other's change.
        TableLock lock;
        auto table = seeds::readSeedForChange(seedName);
        const bool ok = change(table);
        // The table is written even when the change answered false, because refresh may have
        // recorded an ended process or removed a service before the call failed.
        if (write) {
            seeds::writeSeed(seedName, table);
        }
        return ok;
    } catch (const internals::TableLockTimeout&) {
        // Kept apart from the general case below, so a caller can tell a table that stayed busy
        // from one that could not be read or written.
        return failWith(ERROR_TIMEOUT);
    } catch (const std::exception&) {
        return failWith(ERROR_BADDB);
    }
}

/// Looks the handle's service up (refreshed) and checks the needed right.
Poco::JSON::Object::Ptr openEntry(Poco::JSON::Object::Ptr table, const ServiceHandle& handle,
                                  std::uint32_t needed)
{
    if (!handle.valid()) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Tests the rights granted when the handle was opened, so a later change of the access list
    // does not affect open handles. All bits of `needed` must be there.
    if ((handle.grantedAccess & needed) != needed) {
        setLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Must come before the entry is used: it corrects the state of a service whose process has
    // ended, and a service marked for delete may vanish here.
    if (!refresh(table, handle.name)) {
        setLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return serviceEntry(table, handle.name);
}

} // namespace

namespace internals {

TableLock::TableLock()
{
    if (auto file = seeds::seedFile(seedName)) {
        std::filesystem::create_directories(file->parent_path());
        const std::string lockPath = file->string() + ".lock";
        // Closing on exec matters because startService launches a program while the lock is held.
        // An flock belongs to the open file, so a service that inherited the descriptor would keep
        // the table locked for as long as it runs.
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // A blocking flock has no time limit, so the lock is tried about every millisecond for up
        // to five seconds. A lock held elsewhere and an interrupted call both lead to another try.
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
            // The destructor does not run for an object whose constructor throws, so the
            // descriptor has to be closed here.
            if (std::chrono::steady_clock::now() >= giveUp) {
                ::close(fd_);
                fd_ = -1;
                throw TableLockTimeout();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

TableLock::~TableLock()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Brings an entry in line with its process. Without a living one it becomes stopped with no id,
// and if it was marked for delete it is removed, which completes the earlier deleteService. False
// means that the name is not, or no longer, in the table. Pointers to the entry should be fetched
// after this call.
bool refresh(Poco::JSON::Object::Ptr table, const std::string& name)
{
    auto entry = serviceEntry(table, name);
    if (!entry) {
        return false;
    }
    if (!processAlive(entry)) {
        entry->set("processId", 0);
        entry->set("processStart", "");
        entry->set("state", SERVICE_STOPPED);
        if (entry->optValue<bool>("markedForDelete", false)) {
            table->remove(name);
            return false;
        }
    }
    return true;
}

// The entry starts out stopped and without a process. The name is not stored in it, being its key
// in the table; it serves as the display name when none is given.
Poco::JSON::Object::Ptr newEntry(const ServiceConfig& config)
{
    Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
    entry->set("displayName", config.displayName.empty() ? config.name : config.displayName);
    entry->set("binaryPath", config.binaryPath);
    entry->set("serviceType", config.serviceType);
    entry->set("startType", config.startType);
    entry->set("description", config.description);
    entry->set("state", SERVICE_STOPPED);
    entry->set("processId", 0);
    entry->set("processStart", "");
    entry->set("markedForDelete", false);
    entry->set("accessList", accessListToJson(defaultAccessList()));
    return entry;
}

} // namespace internals

// Connecting and generic reading are open to every caller, and any further right needs elevation.
// Nothing is opened, so there is nothing to close.
bool openScManager(std::uint32_t desiredAccess) noexcept
{
    if ((desiredAccess & ~SC_MANAGER_CONNECT & ~SERVICE_GENERIC_READ) != 0 && !internals::currentProcessElevated()) {
        return failWith(ERROR_ACCESS_DENIED);
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool openService(const std::string& name, std::uint32_t desiredAccess, ServiceHandle& handle) noexcept
{
    handle = {};
    return changeTable([&](Poco::JSON::Object::Ptr table) {
        if (!refresh(table, name)) {
            return failWith(ERROR_SERVICE_DOES_NOT_EXIST);
        }
        // Mapped before the check, so the handle carries specific rights, which openEntry compares
        // bit by bit. The request is granted whole or refused: one missing right fails the open,
        // and the handle stays empty.
        const std::uint32_t wanted = mapGeneric(desiredAccess);
        if ((rightsOfCaller(serviceEntry(table, name)) & wanted) != wanted) {
            return failWith(ERROR_ACCESS_DENIED);
        }
        handle = {name, wanted};
        setLastError(ERROR_SUCCESS);
        return true;
    });
}

bool createService(const ServiceConfig& config, std::uint32_t desiredAccess, ServiceHandle& handle) noexcept
{
    handle = {};
    if (config.name.empty() || config.name.find_first_of("/\\") != std::string::npos) {
        return failWith(ERROR_INVALID_NAME);
    }
    if (!internals::currentProcessElevated()) {
        return failWith(ERROR_ACCESS_DENIED);
    }
    return changeTable([&](Poco::JSON::Object::Ptr table) {
        // The refresh frees a name whose deletion was waiting for a process that has since ended.
        // An entry still marked afterwards belongs to a service that is still running.
        if (refresh(table, config.name)) {
            return failWith(serviceEntry(table, config.name)->optValue<bool>("markedForDelete", false)
                            ? ERROR_SERVICE_MARKED_FOR_DELETE
                            : ERROR_SERVICE_EXISTS);
        }
        table->set(config.name, newEntry(config));
        // The rights are granted without asking the access list, since only an elevated caller
        // gets this far.
        handle = {config.name, mapGeneric(desiredAccess)};
        setLastError(ERROR_SUCCESS);
        return true;
    });
}

bool startService(const ServiceHandle& handle) noexcept
{
    return changeTable([&](Poco::JSON::Object::Ptr table) {
        auto entry = openEntry(table, handle, SERVICE_START);
        if (!entry) {
            return false;
        }
        if (entry->optValue<bool>("markedForDelete", false)) {
            return failWith(ERROR_SERVICE_MARKED_FOR_DELETE);
        }
        // A service in SERVICE_STOP_PENDING also counts as running here: it can be started again
        // only once its process has ended and refresh has set it to stopped.
        if (entry->optValue<std::uint32_t>("state", SERVICE_STOPPED) != SERVICE_STOPPED) {
            return failWith(ERROR_SERVICE_ALREADY_RUNNING);
        }
        if (entry->optValue<std::uint32_t>("startType", SERVICE_DEMAND_START) == SERVICE_DISABLED) {
            return failWith(ERROR_SERVICE_DISABLED);
        }
        const std::string commandLine = entry->optValue<std::string>("binaryPath", "");
        const auto argv = commandLineToArgv(commandLine);
        if (!argv || argv->empty()) {
            return failWith(ERROR_PATH_NOT_FOUND);
        }
        std::error_code ignored;
        // The command line's first word must name an existing file; it is not searched for in PATH
        // here.
        if (!std::filesystem::is_regular_file(argv->front(), ignored)) {
            return failWith(ERROR_FILE_NOT_FOUND);
        }
        // Services run as LocalSystem, elevated.
        auto request = internals::startRequestFromCommandLine("", commandLine, "");
        if (!request) {
            return false;
        }
        request->elevated = true;
        request->account = localSystemSid;
        ProcessInformation information;
        if (!internals::startChild(*request, information)) {
            return false;
        }
        // The table follows the service by process id and start time, so that any program sharing
        // the document can check it; the handle is not needed for that.
        closeHandle(information.process);
        entry->set("processId", information.processId);
        // A program that has already ended gives an empty start time here, which the next refresh
        // turns into a stopped service.
        entry->set("processStart", processStartTime(information.processId));
        entry->set("state", SERVICE_RUNNING);
        setLastError(ERROR_SUCCESS);
        return true;
    });
}

bool controlServiceStop(const ServiceHandle& handle, ServiceStatus& status) noexcept
{
    return changeTable([&](Poco::JSON::Object::Ptr table) {
        auto entry = openEntry(table, handle, SERVICE_STOP);
        if (!entry) {
            return false;
        }
        // The status is filled in although the call fails, so the caller still learns that the
        // service is stopped.
        if (entry->optValue<std::uint32_t>("state", SERVICE_STOPPED) == SERVICE_STOPPED) {
            status = {SERVICE_STOPPED, 0};
            return failWith(ERROR_SERVICE_NOT_ACTIVE);
        }
        const auto pid = entry->optValue<std::uint32_t>("processId", 0);
        // Only the service's own process: its id may name another process since it ended.
        internals::signalKnownProcess(pid, SIGTERM, [&entry] { return processAlive(entry); });
        // Only the request is recorded, without waiting for the end. The state stays pending until
        // a later call's refresh finds the process gone, and a repeated stop in the meantime sends
        // the signal again.
        entry->set("state", SERVICE_STOP_PENDING);
        status = {SERVICE_STOP_PENDING, pid};
        setLastError(ERROR_SUCCESS);
        return true;
    });
}

// Because openEntry refreshes first, a service that ended by itself reads as stopped with process
// id 0, and polling this call after a stop shows when it is complete.
bool queryServiceStatus(const ServiceHandle& handle, ServiceStatus& status) noexcept
{
    return changeTable([&](Poco::JSON::Object::Ptr table) {
        auto entry = openEntry(table, handle, SERVICE_QUERY_STATUS);
        if (!entry) {
            return false;
        }
        status = {entry->optValue<std::uint32_t>("state", SERVICE_STOPPED),
                  entry->optValue<std::uint32_t>("processId", 0)};
        setLastError(ERROR_SUCCESS);
        return true;
    });
}

bool queryServiceConfig(const ServiceHandle& handle, ServiceConfig& config) noexcept
{
    return changeTable([&](Poco::JSON::Object::Ptr table) {
        auto entry = openEntry(table, handle, SERVICE_QUERY_CONFIG);
        if (!entry) {
            return false;
        }
        // The name comes from the handle, as the entry does not hold it. Fields missing from a
        // seeded entry get defaults: own process, started on demand, empty texts.
        config.name = handle.name;
        config.displayName = entry->optValue<std::string>("displayName", "");
        config.binaryPath = entry->optValue<std::string>("binaryPath", "");
        config.serviceType = entry->optValue<std::uint32_t>("serviceType", SERVICE_WIN32_OWN_PROCESS);
        config.startType = entry->optValue<std::uint32_t>("startType", SERVICE_DEMAND_START);
        config.description = entry->optValue<std::string>("description", "");
        setLastError(ERROR_SUCCESS);
        return true;
    });
}

bool changeServiceStartType(const ServiceHandle& handle, std::uint32_t startType) noexcept
{
    // SERVICE_DISABLED is the highest start type, so anything above it is refused before the table
    // is touched.
    if (startType > SERVICE_DISABLED) {
        return failWith(ERROR_INVALID_PARAMETER);
    }
    return changeTable([&](Poco::JSON::Object::Ptr table) {
        auto entry = openEntry(table, handle, SERVICE_CHANGE_CONFIG);
        if (!entry) {
            return false;
        }
        // Takes effect at the next startService; a service disabled while it runs goes on running.
        entry->set("startType", startType);
        setLastError(ERROR_SUCCESS);
        return true;
    });
}

bool changeServiceDescription(const ServiceHandle& handle, const std::string& description) noexcept
{
    return changeTable([&](Poco::JSON::Object::Ptr table) {
        auto entry = openEntry(table, handle, SERVICE_CHANGE_CONFIG);
        if (!entry) {
            return false;
        }
        entry->set("description", description);
        setLastError(ERROR_SUCCESS);
        return true;
    });
}

bool queryServiceAccessList(const ServiceHandle& handle, std::vector<ServiceAccessEntry>& entries) noexcept
{
    return changeTable([&](Poco::JSON::Object::Ptr table) {
        auto entry = openEntry(table, handle, SERVICE_READ_CONTROL);
        if (!entry) {
            return false;
        }
        entries = accessListFromJson(entry);
        setLastError(ERROR_SUCCESS);
        return true;
    });
}

bool setServiceAccessList(const ServiceHandle& handle, const std::vector<ServiceAccessEntry>& entries) noexcept
{
    return changeTable([&](Poco::JSON::Object::Ptr table) {
        auto entry = openEntry(table, handle, SERVICE_WRITE_DAC);
        if (!entry) {
            return false;
        }
        // Replaces the whole list rather than adding to it. With an empty list only elevated
        // callers can still open the service with any rights.
        entry->set("accessList", accessListToJson(entries));
        setLastError(ERROR_SUCCESS);
        return true;
    });
}

bool deleteService(const ServiceHandle& handle) noexcept
{
    return changeTable([&](Poco::JSON::Object::Ptr table) {
        auto entry = openEntry(table, handle, SERVICE_DELETE);
        if (!entry) {
            return false;
        }
        if (entry->optValue<bool>("markedForDelete", false)) {
            return failWith(ERROR_SERVICE_MARKED_FOR_DELETE);
        }
        // A stopped service goes at once. A running one is only marked and neither signalled nor
        // ended: it can still be queried and stopped, and refresh removes it once its process is
        // gone.
        if (entry->optValue<std::uint32_t>("state", SERVICE_STOPPED) == SERVICE_STOPPED) {
            table->remove(handle.name);
        } else {
            entry->set("markedForDelete", true);
        }
        setLastError(ERROR_SUCCESS);
        return true;
    });
}

} // namespace oslayer

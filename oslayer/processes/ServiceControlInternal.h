#pragma once
// What the service control manager shares with the layer's seeding: the table's document, its lock
// and its entries.

#include "oslayer/processes/ServiceControl.h"

#include <Poco/JSON/Object.h>

#include <stdexcept>
#include <string>

namespace oslayer::internals {

inline constexpr const char* seedName = "services";

/// Thrown by TableLock when another held the lock for the whole wait.
struct TableLockTimeout : std::runtime_error {
    TableLockTimeout() : std::runtime_error("the service table's lock is held by another") {}
};

/// Holds the table's lock file for one read-modify-write, so two processes never lose a change.
/// Waited for up to five seconds (then TableLockTimeout): a process stopped while it holds the lock,
/// or any that can open the file and locks it, would otherwise stop every call for good.
class TableLock {
public:
    TableLock();
    ~TableLock();
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    int fd_ = -1;
};

/// Brings a stored entry up to date with its process: stopped once the process is gone, removed when
/// it was marked for delete. Answers whether the entry still exists.
bool refresh(Poco::JSON::Object::Ptr table, const std::string& name);

/// A stopped service with the default access list.
Poco::JSON::Object::Ptr newEntry(const ServiceConfig& config);

} // namespace oslayer::internals

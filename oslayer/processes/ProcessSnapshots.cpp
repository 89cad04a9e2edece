// Process snapshots (CreateToolhelp32Snapshot, Process32First, Process32Next) of the process table.

#include "oslayer/processes/Processes.h"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace oslayer {

namespace {

// --- Snapshots ---------------------------------------------------------------------------------

class SnapshotObject : public KernelObject {
public:
    SnapshotObject(std::vector<ProcessEntry> entries, ErrorCode endError)
        : entries_(std::move(entries)), endError_(endError)
    {
    }

    // The cursor belongs to the snapshot, so everyone walking the same handle advances one shared
    // position, and the mutex keeps the rewind, bounds check and step together. On false, `out` is
    // left untouched.
    bool entry(bool first, ProcessEntry& out)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (first) {
            next_ = 0;
        }
        if (next_ >= entries_.size()) {
            // The cursor stays at the end, so further calls with `first` false fail the same way
            // until one with `first` true rewinds it.
            setLastError(endError_);
            return false;
        }
        out = entries_[next_++];
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<ProcessEntry> entries_;
    std::size_t next_ = 0;
    ErrorCode endError_;
};

bool walkSnapshot(Handle snapshot, bool first, ProcessEntry& entry) noexcept
{
    try {
        const auto object = lookupHandleAs<SnapshotObject>(snapshot);
        return object != nullptr && object->entry(first, entry);
    } catch (...) {
        // Copying an entry's text can throw, and nothing may leave a noexcept function.
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

} // namespace

// The table is copied here once, so processes that start or end later do not change a walk. The
// process id argument is ignored.
Handle createToolhelp32Snapshot(std::uint32_t flags, ProcessId) noexcept
{
    try {
        const auto failures = machineFailures();
        if (const auto failure = failures.find("createSnapshot"); failure != failures.end() && failure->second != 0) {
            setLastError(failure->second);
            return INVALID_HANDLE_VALUE;
        }
        std::vector<ProcessEntry> entries;
        // Without this flag the handle is still valid but holds no entries, so the first walk call
        // already fails with the end error.
        if ((flags & TH32CS_SNAPPROCESS) != 0) {
            for (const auto& record : processTable()) {
                entries.push_back(ProcessEntry{record.processId, record.parentProcessId, record.exeFile});
            }
        }
        ErrorCode endError = ERROR_NO_MORE_FILES;
        // A seeded walk failure replaces only the end code: with three entries, First and two
        // Nexts succeed and the third Next reports it. A seeded 0 counts as no failure.
        if (const auto failure = failures.find("walkSnapshot"); failure != failures.end() && failure->second != 0) {
            endError = failure->second;
        }
        return insertHandle(std::make_shared<SnapshotObject>(std::move(entries), endError));
    } catch (...) {
        // A malformed seed makes machineFailures or processTable throw, which ends here.
        setLastError(ERROR_INVALID_DATA);
        return INVALID_HANDLE_VALUE;
    }
}

bool process32First(Handle snapshot, ProcessEntry& entry) noexcept
{
    return walkSnapshot(snapshot, true, entry);
}

bool process32Next(Handle snapshot, ProcessEntry& entry) noexcept
{
    return walkSnapshot(snapshot, false, entry);
}

} // namespace oslayer

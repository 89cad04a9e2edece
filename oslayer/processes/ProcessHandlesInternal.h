#pragma once
// What the layer's other facilities need of process handles: the object behind a handle, with the
// rights it holds, and waiting by polling.

#include "oslayer/Handles.h"
#include "oslayer/processes/Processes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace oslayer::internals {

struct ChildState;

/// Asks `check` every 10 ms until it answers a result, which is answered; WAIT_TIMEOUT once the time
/// is up (never with INFINITE). `check` is asked at least once.
std::uint32_t pollUntil(std::uint32_t milliseconds, const std::function<std::optional<std::uint32_t>()>& check);

/// The object behind a process handle.
class ProcessObject : public KernelObject {
public:
    /// `startTicks`: the process's start in clock ticks since boot, which tells it from a later
    /// process given its id (0: unknown).
    ProcessObject(ProcessRecord record, std::uint32_t grantedAccess, bool seeded,
                  std::shared_ptr<ChildState> child, std::uint64_t startTicks = 0);
    /// The last object of an ended started process reaps it, and lets it go once its exit code was
    /// asked for.
    ~ProcessObject() override;
    ProcessObject(const ProcessObject&) = delete;
    ProcessObject& operator=(const ProcessObject&) = delete;
    const ProcessRecord& record() const noexcept { return record_; }
    std::uint32_t grantedAccess() const noexcept { return grantedAccess_; }
    /// Whether the process exists only in the seeded table.
    bool seeded() const noexcept { return seeded_; }
    const std::shared_ptr<ChildState>& child() const noexcept { return child_; }
    std::uint64_t startTicks() const noexcept { return startTicks_; }

private:
    ProcessRecord record_;
    std::uint32_t grantedAccess_;
    bool seeded_;
    std::shared_ptr<ChildState> child_;
    std::uint64_t startTicks_;
};

/// The object of a process handle or of the pseudo handle; nullptr with ERROR_INVALID_HANDLE.
std::shared_ptr<ProcessObject> processObject(Handle process);

/// processObject of a handle that holds at least one of `rights`; nullptr with ERROR_INVALID_HANDLE,
/// or ERROR_ACCESS_DENIED when the handle holds none of them.
std::shared_ptr<ProcessObject> processObjectWithAccess(Handle process, std::uint32_t rights);

} // namespace oslayer::internals

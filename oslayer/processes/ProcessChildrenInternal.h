#pragma once
// The processes this process started, as the layer's starts and handles share them: each one's exit
// state by id, kept until its exit code was asked for and no handle names it. An ended process stays
// a zombie while a handle names it, so that its id names no other process meanwhile.

#include "oslayer/processes/Processes.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <sys/types.h>

namespace oslayer::internals {

/// Exit state of a process that this process started.
struct ChildState {
    std::mutex mutex;
    std::condition_variable ended;
    bool exited = false;
    std::uint32_t exitCode = STILL_ACTIVE;
    /// The code given to terminateProcess, which the exit code then reads as.
    std::optional<std::uint32_t> terminateCode;
    /// How the layer sees the process's token.
    bool elevated = false;
    /// The program file it was started from.
    std::string imagePath;
    /// When it was created and when it ended (FileTime), noted as it ends.
    FileTime creationTime = 0;
    FileTime exitTime = 0;
    /// Open handles (process objects) naming it.
    std::size_t openObjects = 0;
    /// Its exit code was asked for after it ended.
    bool exitCodeAsked = false;
    /// Its zombie was reaped, after which its id can name another process.
    bool reaped = false;
};

/// Guards the table of started processes; a start holds it until its process is registered.
extern std::mutex childrenMutex;
/// The started processes by id (under childrenMutex).
std::unordered_map<ProcessId, std::shared_ptr<ChildState>>& children();

/// The exit state of a started process, or null.
std::shared_ptr<ChildState> findChild(ProcessId processId);
/// Drops the entry of a started process, when it still is this state.
void forgetChild(ProcessId processId, const std::shared_ptr<ChildState>& child);
bool childExited(ChildState& child);

/// Waits for a started process to end and records its exit state (the waiter thread of each start);
/// reaps it at once only when no handle names it. Start it once the start's own handle counts.
void watchChild(pid_t pid, std::shared_ptr<ChildState> child);
/// Reaps a started process that has ended, unless that was done; called under the state's lock.
void reapChild(pid_t pid, ChildState& child);

} // namespace oslayer::internals

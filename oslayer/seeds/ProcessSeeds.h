#pragma once
// Seeding the process table and what goes with it (oslayer/processes/Processes.h): the processes, the active
// console session, the caller's elevation, the programs that need elevation, the account a process of
// this host counts as run by, and the failures of one process's operations or of the machine's.

#include "oslayer/processes/Processes.h"

#include <optional>
#include <string>
#include <vector>

namespace oslayer {

/// Whether the machine root seeds the process table.
bool processTableSeeded();
/// Adds or replaces (by id) a process of the seeded table; the first call starts an empty table.
/// Throws std::runtime_error without a machine root.
void seedProcess(const ProcessRecord& record);
/// Removes one process from the seeded table (false when it was not there).
bool unseedProcess(ProcessId processId);
/// Seeds a table without processes.
void seedEmptyProcessTable();
/// Drops the seeded table: snapshots read /proc again.
void clearProcessSeed();
/// Seeds the active console session (nothing: the host's, NO_CONSOLE_SESSION: none).
void seedActiveConsoleSession(std::optional<SessionId> session);
/// Seeds whether the calling process counts as elevated (nothing: effective uid 0).
void seedCurrentProcessElevated(std::optional<bool> elevated);
/// Seeds a program (its absolute path) as needing elevation: a start with a token that is not
/// elevated fails with `error` (0 removes the seed).
void seedElevationRequired(const std::string& program, ErrorCode error);
/// Seeds the account (a SID in text form) that a process of this host counts as run by, as another
/// account's program would: its token names that user, and a caller that is not elevated cannot open
/// it (ERROR_ACCESS_DENIED). The process stays the host's own otherwise (its program path, its
/// times, its end). Nothing: its host user again. The seed names the id, so it goes with the
/// process only while the id is its. Throws std::runtime_error without a machine root.
void seedProcessUser(ProcessId processId, const std::optional<std::string>& userSid);
/// Seeds a failure of one process's operation (0 removes it). False when no such process is seeded.
bool seedProcessFailure(ProcessId processId, const std::string& operation, ErrorCode error);
/// Seeds a machine-wide failure ("createSnapshot", "walkSnapshot", "initialiseSymbolHandler"; 0
/// removes it).
void seedMachineFailure(const std::string& operation, ErrorCode error);

/// The operations whose failures can be seeded per process, and machine-wide.
const std::vector<std::string>& processFailureOperations();
const std::vector<std::string>& machineFailureOperations();

} // namespace oslayer

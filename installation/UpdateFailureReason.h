#pragma once
// Why an updater run failed, in the coarse form that problem reports carry.

#include "foundation/ReturnCode.h"

#include <string>

namespace holvex::updater_metadata {

enum class UpdateFailureReason { Disk = 0, Network = 1, Other = 2, Unknown = 3 };

/// "disk", "network", "other", "unknown"; another value throws std::logic_error.
std::string toString(UpdateFailureReason reason);

/// -21 (moving files) is a disk failure, -20 and -18 (downloads) network failures, every other code
/// another failure.
UpdateFailureReason toUpdateFailureReason(fundamentals::ReturnCode code);

/// The reason of a process exit code: its low 8 bits as a return code, mapped as above; an exit
/// code that is no return code gives Unknown.
UpdateFailureReason updateFailureReasonOfExitCode(int exitCode) noexcept;

} // namespace holvex::updater_metadata

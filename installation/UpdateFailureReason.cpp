#include "installation/UpdateFailureReason.h"

#include <cstdint>
#include <stdexcept>

namespace holvex::updater_metadata {

std::string toString(UpdateFailureReason reason)
{
    switch (reason) {
    case UpdateFailureReason::Disk: return "disk";
    case UpdateFailureReason::Network: return "network";
    case UpdateFailureReason::Other: return "other";
    case UpdateFailureReason::Unknown: return "unknown";
    }
    throw std::logic_error("Unrecognised conversion of the strong enumeration type UpdateFailureReason(" +
                           std::to_string(static_cast<int>(reason)) + ") to its weak type mapping.");
}

UpdateFailureReason toUpdateFailureReason(fundamentals::ReturnCode code)
{
    switch (fundamentals::toInt(code)) {
    case -21: return UpdateFailureReason::Disk;
    case -20:
    case -18: return UpdateFailureReason::Network;
    default: return UpdateFailureReason::Other;
    }
}

UpdateFailureReason updateFailureReasonOfExitCode(int exitCode) noexcept
{
    const auto value = static_cast<std::int8_t>(static_cast<std::uint8_t>(exitCode & 0xff));
    if (!fundamentals::isValidReturnCode(value)) {
        return UpdateFailureReason::Unknown;
    }
    return toUpdateFailureReason(static_cast<fundamentals::ReturnCode>(value));
}

} // namespace holvex::updater_metadata

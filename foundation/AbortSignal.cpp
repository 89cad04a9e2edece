/*
 * Implements both sides of a stop signal shared between threads, plus the text form of its
 * reasons. Storing and reading the reason meet on one mutex, while polling reads just the atomic
 * flag.
 */
#include "foundation/AbortSignal.h"

#include "foundation/ValueFormatting.h"

#include <stdexcept>
#include <string>

namespace holvex::fundamentals {

std::string_view abortReasonName(AbortReason reason)
{
    switch (reason) {
    case AbortReason::None: return "None";
    case AbortReason::ClientShutdown: return "ClientShutdown";
    case AbortReason::UserRequestedSuspend: return "UserRequestedSuspend";
    case AbortReason::UserRequestedDelete: return "UserRequestedDelete";
    case AbortReason::AuthLost: return "AuthLost";
    case AbortReason::ProductUninstalled: return "ProductUninstalled";
    }
    throw std::logic_error("Unrecognised conversion of the strong enumeration type AbortReason("
                           + toString(static_cast<int>(reason)) + ") to its weak type mapping.");
}

std::ostream& operator<<(std::ostream& stream, AbortReason reason)
{
    return stream << abortReasonName(reason);
}

void AbortSignal::abort(AbortReason reason)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Written before the flag, so a poller that sees the flag raised finds this reason, or that of
    // a later call, which overwrites it.
    reason_ = reason;
    aborted_.store(true);
}

AbortReason AbortSignal::reason() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
}

} // namespace holvex::fundamentals

#pragma once
// Tells a background operation that it must stop, and why.

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string_view>

namespace holvex::fundamentals {

enum class AbortReason {
    None = 0,
    ClientShutdown = 1,
    UserRequestedSuspend = 2,
    UserRequestedDelete = 3,
    AuthLost = 4,
    ProductUninstalled = 5,
};

/// The reason's name as logs write it; a value outside the enumeration throws std::logic_error.
std::string_view abortReasonName(AbortReason reason);

std::ostream& operator<<(std::ostream& stream, AbortReason reason);

/// Set by the operation's owner, polled by the operation (which holds it by constant reference).
class AbortSignal {
public:
    AbortSignal() = default;
    AbortSignal(const AbortSignal&) = delete;
    AbortSignal& operator=(const AbortSignal&) = delete;

    /// Stores the reason and raises the flag, under the signal's mutex.
    void abort(AbortReason reason);

    bool isAborted() const noexcept { return aborted_.load(); }
    /// None until aborted.
    AbortReason reason() const;

private:
    mutable std::mutex mutex_;
    std::atomic<bool> aborted_{false};
    AbortReason reason_ = AbortReason::None;
};

} // namespace holvex::fundamentals

template <>
struct fmt::formatter<holvex::fundamentals::AbortReason> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(holvex::fundamentals::AbortReason reason, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::fundamentals::abortReasonName(reason), context);
    }
};

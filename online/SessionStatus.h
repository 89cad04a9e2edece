#pragma once
// Whether a pooled HTTP session can carry another request, and why not.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace holvex::http::internals {

enum class SessionStatus : std::int32_t {
    DoesNotExist = 0,     ///< there is no session
    NetworkException = 1, ///< the session holds a network exception, or probing it raised one
    NotConnected = 2,     ///< the session has no connected socket
    CloseWait = 3,        ///< the peer has closed the connection
    Timeout = 4,          ///< probing the socket timed out
    Reusable = 5,         ///< the session may carry another request
};

/// "DoesNotExist", "NetworkException", "NotConnected", "CloseWait", "Timeout" or "Reusable";
/// std::logic_error for any other value.
std::string_view sessionStatusName(SessionStatus status);

} // namespace holvex::http::internals

template <>
struct fmt::formatter<holvex::http::internals::SessionStatus> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(holvex::http::internals::SessionStatus value, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::http::internals::sessionStatusName(value), context);
    }
};

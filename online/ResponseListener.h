#pragma once
// The callback interface of one request, and the failures it is told about.

#include "foundation/Optional.h"
#include "online/HttpMessage.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string_view>

namespace holvex::http {

/// Receives the outcome of one request: exactly one of the two calls, never on a worker thread of
/// the client, so implementations must be thread-safe.
class ResponseListener {
public:
    enum class ErrorType : std::int32_t {
        Timeout = 0,
        HostNotFound = 1,
        Other = 2,
        NotAuthorizedError = 3,
        ServerProblemError = 4,
        ConnectionProblemError = 5,
        RetriesCountReached = 6,
        BrokenDueToPauseOrAbort = 7,
    };

    virtual ~ResponseListener() = default;
    virtual void onResponse(const HttpRequest& request, const HttpResponse& response) = 0;
    /// The response, when there is one, holds as much as was received.
    virtual void onError(const HttpRequest& request, ErrorType error,
                         const fundamentals::Optional<HttpResponse>& response) = 0;

    /// Offered the task that tells this listener its outcome, before a listener task is started for
    /// it: a listener that a thread of its own waits for (a synchronous request's) may take it and
    /// run it on that thread, which saves a hand-over to a listener task. Taking it, the listener
    /// runs it exactly once, on no worker thread of the client. The default takes none.
    virtual bool takeNotification(std::function<void()>& /*notification*/) { return false; }
};

/// "Timeout", "HostNotFound", "Other", ... "BrokenDueToPauseOrAbort".
std::string_view listenerErrorTypeName(ResponseListener::ErrorType error);

} // namespace holvex::http

template <>
struct fmt::formatter<holvex::http::ResponseListener::ErrorType> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(holvex::http::ResponseListener::ErrorType value, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::http::listenerErrorTypeName(value), context);
    }
};

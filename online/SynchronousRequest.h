#pragma once
// The blocking form of a request: sends through any RequestSender and waits for the outcome, with a
// per-attempt time-out and a fixed number of attempts; and a base for classes that fetch one
// response at a time and want failures as exceptions.

#include "foundation/AbortSignal.h"
#include "foundation/time/Clock.h"
#include "online/HttpMessage.h"
#include "online/RequestSender.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <thread>

namespace holvex::http {

/// The outcome of a synchronous request.
enum class RequestState : std::int32_t { Started = 0, Ready = 1, Failed = 2 };

/// "Started", "Ready" or "Failed"; another value throws the strong-enumeration logic error with the
/// type name "RequestState".
std::string_view requestStateName(RequestState state);

/// Retry kind 0: one attempt; 1: five; 2: ten; any other: fails at once without sending. Only
/// time-outs are retried. `response` is reset, then filled from the outcome; `request` becomes the
/// request as the client last sent it (its processing state kept). Ready when a
/// response arrived (whatever its status), Failed otherwise. `abortSignal` may be null; aborting it
/// or the request's processing state ends the call.
///
/// With a deadline, the call as a whole ends by it: the first attempt is sent with the deadline,
/// each later one with what is left of it, and an attempt is waited for until it ends (the client
/// ends it by its deadline, and bounds each wait within it by `timeout`); no attempt starts once the
/// deadline has passed. Without one, each attempt is waited for `timeout` seconds. An attempt given
/// up on is aborted, so that it neither keeps its connection nor leaves its queue later; a request
/// that is not idempotent is sent again only once its earlier attempt has reported its end. Must
/// not run on the thread that delivers listener notifications.
RequestState SynchronousRequest(RequestSender& sender, HttpRequest& request, HttpResponse& response, int retryKind,
                                const fundamentals::AbortSignal* abortSignal, const fundamentals::SimpleClock& clock);

/// Records the thread that synchronous requests warn about being called on (the UI thread).
void setUserInterfaceThread(std::thread::id thread);

class ResponseFetcher {
public:
    ResponseFetcher(const fundamentals::AbortSignal& abortSignal, RequestSender& sender);
    virtual ~ResponseFetcher() = default;

    /// Five attempts. An abort gives a default response; a failure throws ResponseFetcherError with
    /// the resource and the status (-1 when nothing arrived).
    HttpResponse fetch(HttpRequest& request);

protected:
    const fundamentals::AbortSignal& abortSignal_;
    RequestSender& sender_;
};

} // namespace holvex::http

template <>
struct fmt::formatter<holvex::http::RequestState> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(holvex::http::RequestState value, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::http::requestStateName(value), context);
    }
};

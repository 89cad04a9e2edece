#pragma once
// What the files of the request engine (HttpClient*.cpp) share: the traffic log channel, the URL
// that log lines show for a request, and what a request tells the worker thread that performs it.

#include "online/HttpMessage.h"

#include <string>
#include <string_view>

namespace holvex::http::internals {

inline constexpr std::string_view trafficChannel = "HttpTraffic";

/// The request's URL with sensitive values abbreviated; the host alone when the URL does not compose.
std::string logUrlOf(const HttpRequest& request);

/// On a worker thread of the threaded client (ThreadedHttpClient.h), by the request it performs once
/// all that is left of it is handing over the outcome: a request queued meanwhile in the thread's
/// group is left for this thread, which takes it on its return, instead of starting another (a
/// caller woken by the outcome that sends its next request at once finds no thread idle yet). Does
/// nothing on other threads or a second time.
void returningSoon();

/// Takes back returningSoon() on a worker thread that goes on to work that may last (an outcome
/// told on the worker itself): a request left for it is given an idle thread, or one is started.
/// Does nothing when returningSoon() was not called.
void notReturningSoon();

} // namespace holvex::http::internals

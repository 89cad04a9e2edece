#pragma once
// What the files of the request engine (HttpClient*.cpp) share: the traffic log channel and the URL
// that log lines show for a request.

#include "online/HttpMessage.h"

#include <string>
#include <string_view>

namespace holvex::http::internals {

inline constexpr std::string_view trafficChannel = "HttpTraffic";

/// The request's URL with sensitive values abbreviated; the host alone when the URL does not compose.
std::string logUrlOf(const HttpRequest& request);

} // namespace holvex::http::internals

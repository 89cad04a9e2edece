#pragma once
// The multi-line dumps of requests and responses that the traffic log writes. Values of sensitive
// headers and parameters appear abbreviated, never in full.

#include "online/HttpMessage.h"

#include <string>

namespace holvex::http {

/// "[HTTP REQUEST][<id>]", the version line, the method line, "Url: " with the masked URL, the
/// headers and "Content: <body>" (or "Empty content"); every line ends with a line break. The body
/// is shown with the values of sensitive keys abbreviated, in a JSON body and in a form body alike.
std::string describeRequest(const HttpRequest& request);

/// "[HTTP RESPONSE][<request id>]", "Response code: <status> (<n> bytes)" and the headers; every
/// line ends with a line break.
std::string describeResponse(const HttpResponse& response);

/// "name:value" per header, separated by line breaks (none after the last).
std::string describeHeaders(const HeaderMap& headers);

} // namespace holvex::http

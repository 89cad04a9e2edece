#include "online/HttpDescriptions.h"

#include "foundation/json/Json.h"
#include "foundation/StringUtils.h"
#include "logging/SensitiveValues.h"
#include "online/Url.h"

#include <fmt/format.h>

namespace holvex::http {

namespace {

const char* methodLine(HttpMethod method)
{
    switch (method) {
    case HttpMethod::Unknown: return "Method: unknown\n";
    case HttpMethod::Get: return "Method: HTTP_METHOD_GET\n";
    case HttpMethod::Head: return "Method: HTTP_METHOD_HEAD\n";
    case HttpMethod::Post: return "Method: HTTP_METHOD_POST\n";
    case HttpMethod::Put: return "Method: HTTP_METHOD_PUT\n";
    case HttpMethod::Delete: return "Method: HTTP_METHOD_DELETE\n";
    }
    return "";
}

/// The body as a log line may show it: the values of sensitive keys abbreviated, whether the body
/// is JSON or a form ("code=...&client_secret=...").
std::string maskedBody(const std::string& body)
{
    const std::size_t start = body.find_first_not_of(" \t\r\n");
    if (start != std::string::npos && (body[start] == '{' || body[start] == '[')) {
        return json::maskSensitiveValues(body);
    }
    return internals::maskSensitivePairs(body, false);
}

/// The header lines followed by a line break; nothing without headers.
std::string headerLines(const HeaderMap& headers)
{
    return headers.empty() ? std::string() : describeHeaders(headers) + "\n";
}

} // namespace

std::string describeRequest(const HttpRequest& request)
{
    std::string text = fmt::format("[HTTP REQUEST][{}]\n", request.id);
    if (request.version == HttpVersion::Http10) {
        text += "Version: HTTP 1.0\n";
    } else if (request.version == HttpVersion::Http11) {
        text += "Version HTTP 1.1\n";
    }
    text += methodLine(request.method);
    text += "Url: " + composeUrl(request, fundamentals::abbreviate) + "\n";
    text += headerLines(request.headers);
    text += request.body.empty() ? std::string("Empty content\n") : "Content: " + maskedBody(request.body) + "\n";
    return text;
}

std::string describeResponse(const HttpResponse& response)
{
    std::string text = fmt::format("[HTTP RESPONSE][{}]\n", response.requestId);
    text += fmt::format("Response code: {} ({} bytes)\n", response.status, response.body.size());
    text += headerLines(response.headers);
    return text;
}

std::string describeHeaders(const HeaderMap& headers)
{
    std::string text;
    for (const auto& [name, value] : headers) {
        if (!text.empty()) {
            text += '\n';
        }
        text += name + ":" + (logging::isSensitiveKey(name) ? fundamentals::abbreviate(value) : value);
    }
    return text;
}

} // namespace holvex::http

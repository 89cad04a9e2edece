#include "online/HttpEnumerations.h"

#include <stdexcept>

namespace holvex::http {

namespace internals {

void throwUnrecognisedConversion(std::string_view typeName, long long value)
{
    throw std::logic_error(fmt::format(
        "Unrecognised conversion of the strong enumeration type {}({}) to its weak type mapping.", typeName, value));
}

} // namespace internals

std::string_view httpMethodName(HttpMethod method)
{
    switch (method) {
    case HttpMethod::Unknown: return "Unknown";
    case HttpMethod::Get: return "Get";
    case HttpMethod::Head: return "Head";
    case HttpMethod::Post: return "Post";
    case HttpMethod::Put: return "Put";
    case HttpMethod::Delete: return "Delete";
    }
    internals::throwUnrecognisedConversion("HttpMethod", static_cast<long long>(method));
}

bool isIdempotent(HttpMethod method)
{
    return method == HttpMethod::Get || method == HttpMethod::Head || method == HttpMethod::Put ||
           method == HttpMethod::Delete;
}

std::string_view httpVersionName(HttpVersion version)
{
    switch (version) {
    case HttpVersion::Http10: return "1.0";
    case HttpVersion::Http11: return "1.1";
    }
    internals::throwUnrecognisedConversion("HttpVersion", static_cast<long long>(version));
}

std::string_view contentEncodingName(ContentEncoding encoding)
{
    switch (encoding) {
    case ContentEncoding::Identity: return "identity";
    case ContentEncoding::Gzip: return "gzip";
    case ContentEncoding::Deflate: return "deflate";
    }
    internals::throwUnrecognisedConversion("ContentEncoding", static_cast<long long>(encoding));
}

std::string_view requestPriorityName(RequestPriority priority)
{
    switch (priority) {
    case RequestPriority::WebCache: return "WebCache";
    case RequestPriority::Download: return "Download";
    case RequestPriority::Regular: return "Regular";
    case RequestPriority::HighPriority: return "HighPriority";
    case RequestPriority::SignIn: return "SignIn";
    }
    internals::throwUnrecognisedConversion("RequestPriority", static_cast<long long>(priority));
}

std::string acceptEncodingValue(ContentEncodings encodings)
{
    std::string value;
    for (const ContentEncoding encoding : {ContentEncoding::Gzip, ContentEncoding::Deflate}) {
        if ((encodings & static_cast<ContentEncodings>(encoding)) != 0) {
            if (!value.empty()) {
                value += ", ";
            }
            value += contentEncodingName(encoding);
        }
    }
    return value.empty() ? std::string(contentEncodingName(ContentEncoding::Identity)) : value;
}

} // namespace holvex::http

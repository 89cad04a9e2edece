#include "online/ServiceEndpoint.h"

#include "online/HttpEnumerations.h"
#include "online/HttpErrors.h"

#include <Poco/String.h>

#include <utility>

namespace holvex::http {

namespace {

ServiceEndpoint::Scheme schemeFromText(const std::string& text)
{
    const std::string lower = Poco::toLower(text);
    for (const auto scheme : {ServiceEndpoint::Scheme::Http, ServiceEndpoint::Scheme::Https, ServiceEndpoint::Scheme::Ws,
                              ServiceEndpoint::Scheme::Wss}) {
        if (lower == schemeName(scheme)) {
            return scheme;
        }
    }
    throw UriError(text, "Failed to determine the correct scheme.");
}

} // namespace

ServiceEndpoint::ServiceEndpoint(Scheme endpointScheme, std::string endpointHost, std::uint16_t endpointPort)
    : scheme(endpointScheme), host(std::move(endpointHost)), port(endpointPort)
{
}

ServiceEndpoint::ServiceEndpoint(const std::string& schemeText, std::string endpointHost, std::uint16_t endpointPort)
    : ServiceEndpoint(schemeFromText(schemeText), std::move(endpointHost), endpointPort)
{
}

std::string ServiceEndpoint::text() const
{
    return fmt::format("{}://{}:{}", schemeName(scheme), host, port);
}

std::string_view schemeName(ServiceEndpoint::Scheme scheme)
{
    switch (scheme) {
    case ServiceEndpoint::Scheme::Http: return "http";
    case ServiceEndpoint::Scheme::Https: return "https";
    case ServiceEndpoint::Scheme::Ws: return "ws";
    case ServiceEndpoint::Scheme::Wss: return "wss";
    }
    internals::throwUnrecognisedConversion("ServiceEndpoint::Scheme", static_cast<long long>(scheme));
}

} // namespace holvex::http

#pragma once
// Where a request goes: scheme, host and port.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace holvex::http {

struct ServiceEndpoint {
    enum class Scheme : std::int32_t { Http = 0, Https = 1, Ws = 2, Wss = 3 };

    ServiceEndpoint() = default;
    ServiceEndpoint(Scheme endpointScheme, std::string endpointHost, std::uint16_t endpointPort);
    /// The scheme from its text in any letter case ("http", "https", "ws", "wss"); any other text
    /// throws UriError built from the text with the reason "Failed to determine the correct scheme.".
    ServiceEndpoint(const std::string& schemeText, std::string endpointHost, std::uint16_t endpointPort);

    /// "<scheme>://<host>:<port>".
    std::string text() const;

    Scheme scheme = Scheme::Http;
    std::string host;
    std::uint16_t port = 0;
};

/// "http", "https", "ws" or "wss".
std::string_view schemeName(ServiceEndpoint::Scheme scheme);

} // namespace holvex::http

template <>
struct fmt::formatter<holvex::http::ServiceEndpoint> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::http::ServiceEndpoint& endpoint, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(endpoint.text(), context);
    }
};

// URL parsing over any text: a text either is refused with UriError or parses into an http(s) URL
// with a host, whose normal form parses back into the same form; query parameters written with
// percentEncode read back as the same plain text.
#include "online/HttpErrors.h"
#include "online/Url.h"
#include "testing/fuzz/FuzzInput.h"

#include <cstdlib>

namespace {

std::string mask(std::string_view value)
{
    return std::string(value.substr(0, 2)) + "...";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace holvex::http;
    const std::string text = testing_support::fuzz::textOf(data, size);

    const ParameterMap parameters = parseQueryParameters(text);
    std::string encoded;
    for (const auto& [key, value] : parameters) {
        encoded += (encoded.empty() ? "" : "&") + percentEncode(key) + "=" + percentEncode(value);
    }
    if (parseQueryParameters(encoded) != parameters) {
        std::abort();
    }
    (void)internals::maskSensitivePairs(text, true);
    (void)internals::maskSensitivePairs(text, false);

    UrlParts parts;
    try {
        parts = parseUrl(text);
        (void)maskUrl(text, mask);
    } catch (const UriError&) {
        return 0;
    }
    if ((parts.scheme != "http" && parts.scheme != "https") || parts.host.empty()) {
        std::abort();
    }
    const std::string normal = composeUrlFromParts(parts);
    try {
        if (composeUrlFromParts(parseUrl(normal)) != normal) {
            std::abort();
        }
    } catch (const UriError&) {
        std::abort();
    }
    (void)urlPathText(parts);
    return 0;
}

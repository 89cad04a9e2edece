/*
 * Fetches one document by a blocking GET request and sorts the outcome into a small set of
 * results, which can then be turned into text for messages or into a return code for the program.
 * The fetch itself yields only OK, Timeout or OtherError; the remaining values are for callers
 * that examine the document further.
 */
#include "updater/fetch/MetadataRetrieval.h"

#include "logging/LogTemplate.h"
#include "online/HttpErrors.h"
#include "online/SynchronousRequest.h"
#include "online/Url.h"
#include "updater/shared/UnrecognisedConversion.h"

namespace holvex::updater_metadata {

// The switch has no default, so compilers can warn when a new value lacks its text. A number
// outside the enumeration falls through to the call at the end.
std::string toString(MetadataRetrievalResult result)
{
    switch (result) {
    case MetadataRetrievalResult::Unknown: return "Unknown";
    case MetadataRetrievalResult::OK: return "OK";
    case MetadataRetrievalResult::Timeout: return "Timeout";
    case MetadataRetrievalResult::ParsingError: return "ParsingError";
    case MetadataRetrievalResult::OtherError: return "OtherError";
    case MetadataRetrievalResult::FirewallSuspected: return "FirewallSuspected";
    case MetadataRetrievalResult::InvalidManifestSignature: return "InvalidManifestSignature";
    }
    updater_shared::throwUnrecognisedConversion("MetadataRetrievalResult", static_cast<int>(result));
}

// Unknown, Timeout, OtherError and InvalidManifestSignature share -18 through the default, as
// would a newly added value until it gets a case of its own.
fundamentals::ReturnCode toReturnCode(MetadataRetrievalResult result)
{
    switch (result) {
    case MetadataRetrievalResult::OK: return fundamentals::toReturnCode(0);
    case MetadataRetrievalResult::ParsingError: return fundamentals::toReturnCode(-19);
    case MetadataRetrievalResult::FirewallSuspected: return fundamentals::toReturnCode(-36);
    default: return fundamentals::toReturnCode(-18);
    }
}

MetadataRetrievalResult fetchDocument(http::RequestSender& sender, const std::string& url, std::string& responseText,
                                      http::HttpResponse& response, int retryClass, std::chrono::seconds timeout,
                                      http::RequestKind kind, const fundamentals::SimpleClock& clock)
{
    http::HttpRequest request(http::AuthorisationKind::None, http::RequestPriority::Regular);
    request.method = http::HttpMethod::Get;
    request.timeout = timeout.count();
    request.deadline = http::deadlineOf(kind);
    // Manifests and their signatures come over https only, redirects included.
    request.httpsOnlyRedirects = true;
    // A run fetches four documents from one host: a kept connection spares a TLS handshake each.
    request.reuseSession = true;
    // Clears what an earlier fetch left in the caller's object, so a URL that cannot be parsed
    // does not come back with an old status or body.
    response = http::HttpResponse();
    try {
        const http::UrlParts parts = http::parseUrl(url);
        request.scheme =
            parts.scheme == "https" ? http::ServiceEndpoint::Scheme::Https : http::ServiceEndpoint::Scheme::Http;
        request.host = parts.host;
        request.port = parts.port;
        // The resource goes without the first character of the path text: "/a/b.json" becomes
        // "a/b.json". The text must not be empty, as substr(1) would then throw an exception that
        // the handler below does not catch.
        request.resource = http::urlPathText(parts).substr(1);
    } catch (const http::UriError& error) {
        logging::logWarning("Cannot request '{}': {}", logging::outsideText(url),
                            logging::outsideText(error.message()));
        responseText = response.body;
        return MetadataRetrievalResult::OtherError;
    }
    const http::RequestState state = http::SynchronousRequest(sender, request, response, retryClass, nullptr, clock);
    // A 504 counts as a time-out whatever the request state says, and responseText keeps its
    // previous content.
    if (response.status == 504) {
        return MetadataRetrievalResult::Timeout;
    }
    // Copied before the check below, so the caller also has the body of an error answer such as a
    // 404.
    responseText = response.body;
    if (state != http::RequestState::Ready || response.status < 200 || response.status > 299) {
        return MetadataRetrievalResult::OtherError;
    }
    return MetadataRetrievalResult::OK;
}

} // namespace holvex::updater_metadata

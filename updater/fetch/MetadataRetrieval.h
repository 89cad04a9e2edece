#pragma once
// The outcome of fetching a component's manifest, its return code, the GET that fetches the
// manifest and its signature, and the interface of the client that fetches manifests.

#include "connection/RequestDeadlines.h"
#include "foundation/time/Clock.h"
#include "foundation/ReturnCode.h"
#include "online/HttpMessage.h"
#include "online/RequestSender.h"

#include <chrono>
#include <memory>
#include <string>

namespace holvex::updater_shared {
struct UpdatableComponent;
}

namespace holvex::updater_metadata {

enum class MetadataRetrievalResult {
    Unknown = 0,
    OK = 1,
    Timeout = 2,
    ParsingError = 3,
    OtherError = 4,
    FirewallSuspected = 5,
    InvalidManifestSignature = 6,
};

/// The value's name ("Unknown", "OK" ...); another value throws std::logic_error.
std::string toString(MetadataRetrievalResult result);

/// OK gives 0, ParsingError -19, FirewallSuspected -36, everything else -18.
fundamentals::ReturnCode toReturnCode(MetadataRetrievalResult result);

/// An unauthenticated GET of the URL at regular priority, sent as a synchronous request with the
/// retry class (0: one attempt, 1: five, 2: ten; only time-outs are retried) and the per-attempt
/// time-out, each attempt ending at the deadline of the request's kind, on the clock; a redirect to
/// anything but https fails it. Timeout when the status is 504; OtherError when the request failed (a URL
/// that does not parse included) or the status is outside 200 to 299; otherwise OK. The body is
/// copied to `responseText` on every result but Timeout; `response` holds what arrived.
MetadataRetrievalResult fetchDocument(http::RequestSender& sender, const std::string& url, std::string& responseText,
                                      http::HttpResponse& response, int retryClass, std::chrono::seconds timeout,
                                      http::RequestKind kind,
                                      const fundamentals::SimpleClock& clock = fundamentals::steadyClock());

} // namespace holvex::updater_metadata

namespace holvex::updater_shared {

class IWebConfigClient {
public:
    virtual ~IWebConfigClient() = default;
    /// Fetches the component's manifest and, on OK, fills its manifest fields.
    virtual updater_metadata::MetadataRetrievalResult retrieveMetadata(
        const std::shared_ptr<UpdatableComponent>& component) = 0;
};

} // namespace holvex::updater_shared

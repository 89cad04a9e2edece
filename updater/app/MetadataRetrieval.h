#pragma once
// The outcome of fetching a component's manifest, its return code, and the interface of the client
// that fetches manifests.

#include "foundation/ReturnCode.h"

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

/*
 * Turns the outcome of a manifest fetch into a name and into a return code. The two differ on
 * values outside the enumeration: the name lookup throws, while the return code falls back to the
 * general failure.
 */
#include "updater/app/MetadataRetrieval.h"

#include "updater/app/UnrecognisedConversion.h"

namespace holvex::updater_metadata {

std::string toString(MetadataRetrievalResult result)
{
    // There is no default case, so a compiler can warn when a new enumerator lacks a name.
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

fundamentals::ReturnCode toReturnCode(MetadataRetrievalResult result)
{
    switch (result) {
    case MetadataRetrievalResult::OK: return fundamentals::toReturnCode(0);
    case MetadataRetrievalResult::ParsingError: return fundamentals::toReturnCode(-19);
    case MetadataRetrievalResult::FirewallSuspected: return fundamentals::toReturnCode(-36);
    // Unknown, Timeout, OtherError and InvalidManifestSignature share this code, and so would a
    // new enumerator without its own case.
    default: return fundamentals::toReturnCode(-18);
    }
}

} // namespace holvex::updater_metadata

/*
 * Maps each listener error to its enumerator's name, the text that the header's fmt formatter
 * prints.
 */
#include "online/ResponseListener.h"

namespace holvex::http {

std::string_view listenerErrorTypeName(ResponseListener::ErrorType error)
{
    using ErrorType = ResponseListener::ErrorType;
    // Without a default label, compilers can warn when a new enumerator has no case.
    switch (error) {
    case ErrorType::Timeout: return "Timeout";
    case ErrorType::HostNotFound: return "HostNotFound";
    case ErrorType::Other: return "Other";
    case ErrorType::NotAuthorizedError: return "NotAuthorizedError";
    case ErrorType::ServerProblemError: return "ServerProblemError";
    case ErrorType::ConnectionProblemError: return "ConnectionProblemError";
    case ErrorType::RetriesCountReached: return "RetriesCountReached";
    case ErrorType::BrokenDueToPauseOrAbort: return "BrokenDueToPauseOrAbort";
    }
    // Reached only by a number that names no enumerator, such as 8 cast to ErrorType.
    internals::throwUnrecognisedConversion("ResponseListener::ErrorType", static_cast<long long>(error));
}

} // namespace holvex::http

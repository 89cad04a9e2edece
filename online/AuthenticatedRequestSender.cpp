/*
 * Maps a token state to the fixed text that the fmt formatter prints for it.
 */
#include "online/AuthenticatedRequestSender.h"

#include "online/HttpEnumerations.h"

namespace holvex::http {

std::string_view tokenStateName(TokenState state)
{
    switch (state) {
    case TokenState::Invalid:
        return "Invalid";
    case TokenState::NotAvailable:
        return "NotAvailable";
    case TokenState::Valid:
        return "Valid";
    }
    // Reached only by a value outside the enumerators, since each case returns.
    internals::throwUnrecognisedConversion("TokenState", static_cast<long long>(state));
}

} // namespace holvex::http

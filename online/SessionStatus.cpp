#include "online/SessionStatus.h"

#include "online/HttpEnumerations.h"

namespace holvex::http::internals {

std::string_view sessionStatusName(SessionStatus status)
{
    switch (status) {
    case SessionStatus::DoesNotExist: return "DoesNotExist";
    case SessionStatus::NetworkException: return "NetworkException";
    case SessionStatus::NotConnected: return "NotConnected";
    case SessionStatus::CloseWait: return "CloseWait";
    case SessionStatus::Timeout: return "Timeout";
    case SessionStatus::Reusable: return "Reusable";
    }
    throwUnrecognisedConversion("SessionStatus", static_cast<long long>(status));
}

} // namespace holvex::http::internals

#pragma once
// Interim: the authenticated sending interface as its users see it, until the authenticated HTTP
// client's own header provides it.

#include "foundation/Optional.h"
#include "foundation/UserIdType.h"
#include "online/RequestSender.h"

#include <string>

namespace holvex::http {

class AuthenticatedToken {
public:
    virtual ~AuthenticatedToken() = default;
    virtual bool isAuthenticated() const = 0;
};

class AuthenticatedRequestSender : public RequestSender, public AuthenticatedToken {
public:
    virtual fundamentals::UserIdType userId() const = 0;
    virtual fundamentals::Optional<std::string> sessionId() const = 0;
};

} // namespace holvex::http

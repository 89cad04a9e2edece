#pragma once
// The process-wide client side of the TLS layer that every HTTPS session of the programs uses.
//
// Each manager holds one reference: the first live manager sets the layer up (Poco's SSL manager,
// for clients, with its context and a handler that refuses every invalid certificate), further ones
// only count, and the last one to go shuts the layer down. A manager whose constructor throws took
// no reference and releases none, so it never shuts the layer down under a live manager.

#include "foundation/ScopedAction.h"

#include <Poco/Net/Context.h>

#include <cstdint>
#include <string>

namespace holvex::http {

class SslManager {
public:
    /// Builds the context with holvex::http::createClientContext over the trust-store file (the
    /// programs pass "<application directory>/resources/certificates.pem") and goes on as the
    /// constructor below. A missing file logs "Certificate file not found at '<path>'." at fatal
    /// level and throws error_handling::NonRecoverableErrorNotification; a context that cannot be
    /// built throws TracedError "Failed creating network context.". While a manager lives, its
    /// context is taken instead of building one: a further manager only counts.
    SslManager(const std::string& caFile, const std::string& name);
    /// Shares a ready context; the first live manager initialises the layer with it. A failure
    /// throws TracedError "Failed initializing the '<name>' SSL Manager." and takes no reference.
    SslManager(Poco::Net::Context::Ptr context, const std::string& name);

    SslManager(const SslManager&) = delete;
    SslManager& operator=(const SslManager&) = delete;

    /// The number of live managers of the process.
    static std::uint32_t referenceCount();
    /// The client context of the live set-up; null while no manager lives.
    static Poco::Net::Context::Ptr clientContext();

private:
    /// Releases this manager's reference when destroyed ("<name> SSL manager finished").
    fundamentals::ScopedAction finished_;
};

} // namespace holvex::http

#include "diagnostics/TlsClientContext.h"

namespace holvex::http {

Poco::Net::Context::Ptr createClientContext(const std::string& trustStorePath)
{
    // CLIENT_USE negotiates the highest protocol both sides speak; strict verification also checks
    // the host name of loopback servers, which relaxed verification skips.
    return new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", trustStorePath,
                                  Poco::Net::Context::VERIFY_STRICT, 9, false, clientCipherList);
}

} // namespace holvex::http

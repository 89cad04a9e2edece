#include "connection/BoundedHttpsSession.h"

#include <utility>

namespace holvex::http {

BoundedHttpsSession::BoundedHttpsSession(const std::string& host, Poco::UInt16 port, Poco::Net::Context::Ptr context)
    : Poco::Net::HTTPSClientSession(host, port, std::move(context))
{
}

int BoundedHttpsSession::write(const char* buffer, std::streamsize length)
{
    // The connection's own write, past the client session's, which would connect again.
    return Poco::Net::HTTPSession::write(buffer, length);
}

} // namespace holvex::http

#include "online/HttpDownloadSession.h"

#include "online/BandwidthLimiter.h"

#include <utility>

namespace holvex::http {

HttpDownloadSession::HttpDownloadSession(const std::string& host, std::uint16_t port,
                                         internals::BandwidthLimiter& limiter)
    : BoundedSession(host, port), limiter_(&limiter)
{
}

HttpDownloadSession::HttpDownloadSession(const std::string& host, std::uint16_t port,
                                         Poco::Net::Context::Ptr context, internals::BandwidthLimiter& limiter)
    : BoundedSession(host, port, std::move(context)), limiter_(&limiter)
{
}

int HttpDownloadSession::read(char* buffer, std::streamsize length)
{
    return static_cast<int>(limiter_->throttledRead(static_cast<std::int64_t>(length), [&](std::int64_t budget) {
        return static_cast<std::int64_t>(BoundedSession::read(buffer, static_cast<std::streamsize>(budget)));
    }));
}

} // namespace holvex::http

#include "online/HttpDownloadSession.h"

#include "online/BandwidthLimiter.h"

#include <utility>

namespace holvex::http {

template <typename ReadAtMost>
int DownloadSession::limitedRead(std::streamsize length, ReadAtMost readAtMost)
{
    return static_cast<int>(limiter_->throttledRead(
        static_cast<std::int64_t>(length),
        [&](std::int64_t budget) { return static_cast<std::int64_t>(readAtMost(static_cast<std::streamsize>(budget))); }));
}

HttpDownloadSession::HttpDownloadSession(const std::string& host, std::uint16_t port,
                                         internals::BandwidthLimiter& limiter)
    : Poco::Net::HTTPClientSession(host, port), DownloadSession(limiter)
{
}

int HttpDownloadSession::read(char* buffer, std::streamsize length)
{
    return limitedRead(length, [&](std::streamsize budget) { return HTTPClientSession::read(buffer, budget); });
}

HttpsDownloadSession::HttpsDownloadSession(const std::string& host, std::uint16_t port,
                                           Poco::Net::Context::Ptr context, internals::BandwidthLimiter& limiter)
    : Poco::Net::HTTPSClientSession(host, port, std::move(context)), DownloadSession(limiter)
{
}

int HttpsDownloadSession::read(char* buffer, std::streamsize length)
{
    return limitedRead(length, [&](std::streamsize budget) { return HTTPSClientSession::read(buffer, budget); });
}

} // namespace holvex::http

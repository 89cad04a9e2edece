#pragma once
// HTTP and HTTPS client sessions for downloads: every read of a response body takes its budget
// from the session pool's bandwidth limiter, which also counts the bytes for the download speed.
// Everything else is the bounded session's (connection/BoundedSession.h).

#include "connection/BoundedSession.h"

#include <Poco/Net/Context.h>

#include <cstdint>
#include <string>

namespace holvex::http {

namespace internals {
class BandwidthLimiter;
}

/// A download session; the limiter must outlive it.
class HttpDownloadSession : public BoundedSession {
public:
    /// A plain HTTP download session.
    HttpDownloadSession(const std::string& host, std::uint16_t port, internals::BandwidthLimiter& limiter);
    /// An HTTPS download session: the context decides which servers are trusted.
    HttpDownloadSession(const std::string& host, std::uint16_t port, Poco::Net::Context::Ptr context,
                        internals::BandwidthLimiter& limiter);

protected:
    /// Reads within the limiter's budget.
    int read(char* buffer, std::streamsize length) override;

private:
    internals::BandwidthLimiter* limiter_;
};

} // namespace holvex::http

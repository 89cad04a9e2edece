#pragma once
// HTTP and HTTPS client sessions for downloads: every read of a response body takes its budget
// from the session pool's bandwidth limiter, which also counts the bytes for the download speed.
// Everything else is the plain Poco session's.

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>

#include <cstdint>
#include <string>

namespace holvex::http {

namespace internals {
class BandwidthLimiter;
}

/// What the two download sessions share: the limiter, which must outlive the session.
class DownloadSession {
public:
    explicit DownloadSession(internals::BandwidthLimiter& limiter) noexcept : limiter_(&limiter) {}
    virtual ~DownloadSession() = default;

protected:
    /// Reads through `readAtMost` within the limiter's budget.
    template <typename ReadAtMost>
    int limitedRead(std::streamsize length, ReadAtMost readAtMost);

private:
    internals::BandwidthLimiter* limiter_;
};

class HttpDownloadSession : public Poco::Net::HTTPClientSession, public DownloadSession {
public:
    HttpDownloadSession(const std::string& host, std::uint16_t port, internals::BandwidthLimiter& limiter);

protected:
    int read(char* buffer, std::streamsize length) override;
};

class HttpsDownloadSession : public Poco::Net::HTTPSClientSession, public DownloadSession {
public:
    /// The context decides which servers are trusted; the session has no default of its own.
    HttpsDownloadSession(const std::string& host, std::uint16_t port, Poco::Net::Context::Ptr context,
                         internals::BandwidthLimiter& limiter);

protected:
    int read(char* buffer, std::streamsize length) override;
};

} // namespace holvex::http

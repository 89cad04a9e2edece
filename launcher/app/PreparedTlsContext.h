#pragma once
// The client TLS context over the launcher's trust store, built on a thread of its own from early
// in the start on: reading the store's authorities takes tens of milliseconds, which building the
// application would otherwise spend on the main thread.

#include <Poco/AutoPtr.h>

#include <future>
#include <string>

namespace Poco::Net {
class Context;
}

namespace orv::launcher {

class PreparedTlsContext {
public:
    /// Starts building the context over the trust-store file.
    explicit PreparedTlsContext(std::string trustStorePath);
    /// Waits for a build still running.
    ~PreparedTlsContext();

    PreparedTlsContext(const PreparedTlsContext&) = delete;
    PreparedTlsContext& operator=(const PreparedTlsContext&) = delete;

    const std::string& trustStorePath() const noexcept { return trustStorePath_; }

    /// Waits until the build has ended.
    void wait() const;

    /// The context, waiting for it when need be; null when it could not be built here (no such
    /// file, a store that cannot be read) or was taken already: the caller then builds its own, with
    /// the errors that come with that.
    Poco::AutoPtr<Poco::Net::Context> take();

private:
    std::string trustStorePath_;
    std::future<Poco::AutoPtr<Poco::Net::Context>> context_;
};

} // namespace orv::launcher

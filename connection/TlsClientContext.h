#pragma once
// The one TLS client set-up of both programs: every HTTPS connection they make (the HTTP stack, the
// problem reports and the problem messages) verifies its server with these rules.

#include <Poco/Net/Context.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace holvex::http {

/// The cipher list of every client context.
inline constexpr const char* clientCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

/// A client context that trusts only the authorities of the PEM trust store (never the system's):
/// the server must present a certificate that chains to one of them within depth 9 and names the
/// host connected to. A server's request to renegotiate is refused (the connection then fails): the
/// name is checked in the first handshake only. An empty path trusts no one. Poco's exceptions pass through (a trust store
/// that cannot be read gives Poco::Net::SSLContextException).
Poco::Net::Context::Ptr createClientContext(const std::string& trustStorePath);

/// The TLS library's process-wide set-up (its configuration, algorithms and random generator, which
/// the first client context makes otherwise) begun on a thread of its own, so that it runs while the
/// program does the rest of its start-up; then `alsoPrepare`, when given, on the same thread (what it
/// throws is dropped: it prepares what is made again where it is needed). While the object lives,
/// createClientContext first waits for the library's set-up. The destructor waits for the thread
/// and gives back the library reference it took. When no thread can start, the first context does
/// the set-up itself. One at a time per process.
class TlsLibraryPreparation {
public:
    explicit TlsLibraryPreparation(std::function<void()> alsoPrepare = {});
    ~TlsLibraryPreparation();
    TlsLibraryPreparation(const TlsLibraryPreparation&) = delete;
    TlsLibraryPreparation& operator=(const TlsLibraryPreparation&) = delete;

private:
    friend Poco::Net::Context::Ptr createClientContext(const std::string& trustStorePath);

    /// Waits until the library is set up (not for `alsoPrepare`).
    void waitForLibrary();

    std::mutex mutex_;
    std::condition_variable ready_;
    bool done_ = false;        // guarded by mutex_
    bool initialised_ = false; // guarded by mutex_
    std::thread thread_;
};

} // namespace holvex::http

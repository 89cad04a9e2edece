#pragma once
// A real HTTPS server on the loopback interface for tests of HTTP clients: an ephemeral port on
// 127.0.0.1, a server certificate signed by a certificate authority made at test time, scripted
// answers and a record of every request it received.

#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

#include <Poco/Net/Context.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Poco::Net {
class HTTPSClientSession;
}

namespace testing_support {

namespace internals {
struct HttpsServerState;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// One request as the server read it.
struct RecordedRequest {
    std::string method;
    /// The request target as sent: path and query.
    std::string uri;
    /// The target without its query.
    std::string path;
    std::string version;
    /// The client's address and port: requests over one connection share it.
    std::string clientAddress;
    /// Every header in the order received.
    HeaderList headers;
    std::string body;

    /// The first value of the header, its name compared ignoring case; empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

/// The bytes a base64 text (such as a posted form field) stands for.
std::string decodeBase64(const std::string& text);

/// What the server answers to one request.
struct ScriptedResponse {
    int status = 200;
    /// Empty: the standard reason phrase of the status.
    std::string reason;
    HeaderList headers;
    std::string body;
    /// How long the server waits before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    /// The server says "Connection: close" and closes the connection after this answer.
    bool closeConnection = false;
    /// Above zero: the body goes out one byte at a time with this pause before each (cut short
    /// when the server stops), as from a server that trickles.
    std::chrono::milliseconds trickle{0};
    /// Above zero: the whole answer, its head first, goes out one byte at a time with this pause
    /// before each (cut short when the server stops), as from a server that trickles before its
    /// head ends; the connection closes after it.
    std::chrono::milliseconds trickleHead{0};
};

using RequestHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

class HttpsTestServer {
public:
    /// Starts at once, with a certificate authority of its own.
    HttpsTestServer();
    /// Starts at once with a certificate signed by the given authority.
    explicit HttpsTestServer(const TestCertificateAuthority& authority);
    /// Starts at once presenting the given certificate (one of another authority, a self-signed one,
    /// one for other names); trustStorePath() still holds the given authority. It listens on the
    /// loopback address given ("::1" for IPv6; Poco's exception on a host without it).
    HttpsTestServer(const TestCertificateAuthority& authority, const KeyAndCertificate& serverCertificate,
                    std::string listenHost = "127.0.0.1");
    /// Stops, cutting open connections and pending delays short, and removes its files.
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    /// The address listened on: "127.0.0.1" unless another was given.
    const std::string& host() const noexcept { return host_; }
    std::uint16_t port() const;
    /// "https://127.0.0.1:<port>" ("https://[::1]:<port>" for IPv6).
    std::string baseUrl() const;

    const TestCertificateAuthority& authority() const noexcept { return authority_; }
    /// A PEM file holding the certificate of the authority that signed the server's certificate.
    const std::string& trustStorePath() const noexcept { return trustStorePath_; }

    /// Answers the next requests in the order queued; afterwards the handler or the default answer.
    void enqueue(ScriptedResponse response);
    /// The answer when nothing is queued and no handler is set; 200 with no body at first.
    void setDefaultResponse(ScriptedResponse response);
    /// Answers every request that the queue does not.
    void setHandler(RequestHandler handler);
    /// Every answer's body, over all connections together, goes out at this rate, as over a slow
    /// link that the connections share (0, the default: as fast as the connections take it). A
    /// trickling answer keeps its own pace.
    void shapeLink(std::uint64_t bytesPerSecond);
    /// Once the answers' bodies have sent `afterBytes` more bytes in all, over every connection
    /// together, the link carries nothing for `duration`, as a link that drops for a while: bodies
    /// stop where they are and new answers wait; then everything goes on where it stopped. One
    /// pause per call; cut short when the server stops. A trickling answer keeps its own pace.
    void pauseLink(std::uint64_t afterBytes, std::chrono::milliseconds duration);
    /// While held, requests are recorded but not answered until released (or the server stops).
    void holdResponses();
    void releaseResponses();

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    /// Waits until at least `count` requests were recorded; false after the time-out.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    void clearRequests();

    /// The programs' client context over trustStorePath(): the server must chain to it and name the
    /// host connected to, loopback hosts included.
    Poco::Net::Context::Ptr clientContext() const;
    /// The programs' client context over the given PEM trust store.
    static Poco::Net::Context::Ptr clientContext(const std::string& trustStorePath);
    /// A session to this server over clientContext().
    std::unique_ptr<Poco::Net::HTTPSClientSession> createClientSession(
        Poco::Timespan timeout = Poco::Timespan(5, 0)) const;

private:
    struct Server;

    void start(const KeyAndCertificate& serverCertificate);

    TestCertificateAuthority authority_;
    std::string host_;
    TemporaryDirectory directory_;
    std::string trustStorePath_;
    std::shared_ptr<internals::HttpsServerState> state_;
    std::unique_ptr<Server> server_;
};

} // namespace testing_support

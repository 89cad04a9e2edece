/*
 * Runs an HTTPS server that records requests and answers them from a script: at once, late, byte
 * by byte or over a simulated slow link. The test's thread and the connection threads meet in one
 * HttpsServerState, whose mutex guards the data and whose condition variable wakes waiters on a
 * new request, a release or the stop. A handler reads the request, has the state record it and
 * choose the answer, then writes the body by one of several paths. Destruction raises the stop
 * flag first, which ends the waits in the handlers, and only then joins their threads.
 */
#include "testing/FileContents.h"
#include "testing/HttpsTestServer.h"

#include "connection/TlsClientContext.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <strings.h>

namespace testing_support {

// Ignores case and returns the first match. A missing header and one with an empty value both give
// an empty string; hasHeader tells them apart.
std::string RecordedRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const
{
    for (const auto& entry : headers) {
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

namespace internals {

// Shared by the test server, the handler factory and the request handlers through shared pointers,
// so it lives as long as the last of them. The other fields are read and written only with the
// mutex held.
struct HttpsServerState {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> requests;
    std::deque<ScriptedResponse> queue;
    ScriptedResponse defaultResponse;
    RequestHandler handler;
    bool held = false;
    bool stopping = false;
    std::uint64_t linkRate = 0;
    // When the bytes booked so far will have passed. It starts at the clock's epoch, so the first
    // booking need not wait.
    std::chrono::steady_clock::time_point linkFreeAt;
    /// The bytes still to send before the pause that pauseLink asked for; none while none is due.
    std::optional<std::uint64_t> bytesBeforePause;
    std::chrono::milliseconds pauseLength{0};
    /// The link carries nothing until then.
    std::chrono::steady_clock::time_point pausedUntil;

    // Stores the request and wakes waitForRequests before any waiting, so a test can see a request
    // whose answer is still held back. The answer is chosen on arrival, from the queue first, then
    // the handler, then the default; a change of script during a hold or delay doesn't affect it.
    ScriptedResponse record(RecordedRequest request)
    {
        std::unique_lock<std::mutex> lock(mutex);
        requests.push_back(request);
        changed.notify_all();
        ScriptedResponse response = defaultResponse;
        if (!queue.empty()) {
            response = std::move(queue.front());
            queue.pop_front();
        } else if (handler) {
            // Calls a copy with the mutex released: the handler may then use the server's own
            // methods, which take the same non-recursive mutex, and setHandler may replace it
            // meanwhile.
            RequestHandler current = handler;
            lock.unlock();
            response = current(request);
            lock.lock();
        }
        changed.wait(lock, [this] { return !held || stopping; });
        if (response.delay.count() > 0) {
            // The delay starts after a hold has ended. Waiting releases the mutex, so other
            // connections go on, and a wake-up for another request does not shorten it, as the
            // predicate is checked again.
            changed.wait_for(lock, response.delay, [this] { return stopping; });
        }
        waitOutPause(lock);
        return response;
    }

    /// Whether bodies go out in slices that the link books (shaped or to pause), not at once.
    bool linkWatched() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return linkRate > 0 || bytesBeforePause || std::chrono::steady_clock::now() < pausedUntil;
    }

    /// Waits while the link is paused; true when the server stops.
    bool waitOutPause(std::unique_lock<std::mutex>& lock)
    {
        // The caller holds the mutex through the lock. With no pause set, pausedUntil lies in the
        // past and this returns at once with the stop flag.
        return changed.wait_until(lock, pausedUntil, [this] { return stopping; });
    }

    /// Waits for the duration; true when the server stops meanwhile.
    bool pause(std::chrono::milliseconds duration)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, duration, [this] { return stopping; });
    }

    /// The link's rate, 0 when it is not shaped.
    std::uint64_t shapedRate() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return linkRate;
    }

    /// Waits out a pause of the link, starts the pause that these bytes reach (they still go), books
    /// the shaped link for them after whatever any connection booked before and waits for the
    /// booked turn; true when the server stops meanwhile.
    bool takeLink(std::size_t bytes)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (waitOutPause(lock)) {
            return true;
        }
        if (bytesBeforePause) {
            // On an unshaped link with 20000 bytes to go, a first slice of 16384 leaves 3616; the
            // second reaches that count, starts the pause and still goes, and the third waits. The
            // pause thus falls between slices, not at the exact byte.
            if (*bytesBeforePause <= bytes) {
                // These bytes go first; everything after them waits out the pause.
                bytesBeforePause.reset();
                pausedUntil = std::chrono::steady_clock::now() + pauseLength;
                linkFreeAt = std::max(linkFreeAt, pausedUntil);
            } else {
                *bytesBeforePause -= bytes;
            }
        }
        // Without a rate there is no turn to book, and the division below would be by zero.
        if (linkRate == 0) {
            return stopping;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto turn = std::max(now, linkFreeAt);
        // At 1000000 bytes a second, 20000 bytes book 20000 microseconds. Of two connections
        // booking that much at the same moment on a free link, one gets its turn now and the other
        // 20 ms later, so together they keep to the rate.
        linkFreeAt = turn + std::chrono::microseconds(bytes * 1000000 / linkRate);
        // Waits for the start of the turn, not its end. The mutex is free meanwhile, so other
        // connections can book behind this one.
        return changed.wait_until(lock, turn, [this] { return stopping; });
    }
};

} // namespace internals

namespace {

// Serves one request on its connection's thread; the factory makes a new one for the next.
class RecordingHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit RecordingHandler(std::shared_ptr<internals::HttpsServerState> state) : state_(std::move(state)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        RecordedRequest recorded;
        recorded.method = request.getMethod();
        recorded.uri = request.getURI();
        // The path comes without the query and with percent-escapes decoded, while uri keeps the
        // text as it was sent.
        recorded.path = Poco::URI(request.getURI()).getPath();
        recorded.version = request.getVersion();
        recorded.clientAddress = request.clientAddress().toString();
        for (const auto& [name, value] : request) {
            recorded.headers.emplace_back(name, value);
        }
        // Read to the end before recording, so a test woken by the request finds its whole body.
        Poco::StreamCopier::copyToString(request.stream(), recorded.body);

        const ScriptedResponse answer = state_->record(std::move(recorded));
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
        // An empty reason takes the standard phrase: 404 gives "Not Found".
        response.setReason(answer.reason.empty() ? Poco::Net::HTTPResponse::getReasonForStatus(
                                                       static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status))
                                                 : answer.reason);
        for (const auto& [name, value] : answer.headers) {
            response.add(name, value);
        }
        // Decided before anything is sent, because it sets the Connection header. A trickled head
        // bypasses Poco's response stream, so its connection is not used again.
        if (answer.closeConnection || answer.trickleHead.count() > 0) {
            response.setKeepAlive(false);
        }
        if (answer.trickleHead.count() > 0) {
            trickleWhole(request, response, answer);
            return;
        }
        // HTTP allows no body with these two statuses, so a scripted one is dropped.
        if (answer.status == 204 || answer.status == 304) {
            response.setContentLength(0);
            response.send();
            return;
        }
        // Announces the full length before the first byte, so a return halfway through the body
        // leaves the client short of what it was promised.
        response.setContentLength(static_cast<std::streamsize>(answer.body.size()));
        std::ostream& body = response.send();
        if (answer.trickle.count() > 0) {
            for (const char byte : answer.body) {
                // The flush sends each byte by itself; without it the stream would gather them.
                // Ten bytes at 100 ms take at least a second. The loop ends when the server stops
                // or the write fails.
                if (state_->pause(answer.trickle) || !body.put(byte).flush()) {
                    return;
                }
            }
            return;
        }
        if (state_->linkWatched()) {
            // Slices of 20 ms of a shaped link (of 16 KiB of one that is not), each sent at its
            // booked turn.
            const std::uint64_t rate = state_->shapedRate();
            // A rate of 100000 gives slices of 2000 bytes. Below 50 the division gives 0, and the
            // minimum of 1 keeps the loop moving forward.
            const std::size_t slice =
                rate > 0 ? static_cast<std::size_t>(std::max<std::uint64_t>(rate / 50, 1)) : std::size_t{16 * 1024};
            for (std::size_t offset = 0; offset < answer.body.size(); offset += slice) {
                const std::size_t count = std::min(slice, answer.body.size() - offset);
                if (state_->takeLink(count) || !body.write(answer.body.data() + offset, count).flush()) {
                    return;
                }
            }
            return;
        }
        body << answer.body;
    }

private:
    /// Writes the answer as it stands to the connection, one byte at a time.
    void trickleWhole(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                      const ScriptedResponse& answer)
    {
        // The head is rendered into a string instead of sent with send(), so that its bytes too
        // can go out one by one.
        std::ostringstream head;
        response.setContentLength(static_cast<std::streamsize>(answer.body.size()));
        response.write(head);
        const std::string whole = head.str() + answer.body;
        // Reaches the connection's socket through Poco's concrete request class; the cast throws
        // std::bad_cast for any other implementation.
        Poco::Net::StreamSocket& connection =
            dynamic_cast<Poco::Net::HTTPServerRequestImpl&>(request).session().socket();
        for (const char byte : whole) {
            if (state_->pause(answer.trickleHead)) {
                return;
            }
            try {
                connection.sendBytes(&byte, 1);
            } catch (const Poco::Exception&) {
                return; // the client went away
            }
        }
    }

    std::shared_ptr<internals::HttpsServerState> state_;
};

class RecordingHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit RecordingHandlerFactory(std::shared_ptr<internals::HttpsServerState> state) : state_(std::move(state)) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // Poco takes ownership and deletes the handler after the request.
        return new RecordingHandler(state_);
    }

private:
    std::shared_ptr<internals::HttpsServerState> state_;
};

} // namespace

// Members are destroyed in reverse order, so the HTTP server goes before the socket and the thread
// pool it uses; keep http last. Port 0 lets the system pick a free port.
struct HttpsTestServer::Server {
    // An open connection occupies a pool thread even while its answer is held, so at most sixteen
    // are served at once.
    Poco::ThreadPool threads{1, 16};
    Poco::Net::SecureServerSocket socket;
    std::unique_ptr<Poco::Net::HTTPServer> http;

    Server(const std::shared_ptr<internals::HttpsServerState>& state, const Poco::Net::Context::Ptr& context,
           const std::string& host)
        : socket(Poco::Net::SocketAddress(host, 0), 256, context)
    {
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        // A browser opens a connection for each host it is shown, and a page can show hundreds:
        // those the threads cannot take yet wait instead of being turned away.
        params->setMaxQueued(256);
        params->setKeepAlive(true);
        // An idle connection gives its thread back after two seconds, to one that is queued.
        params->setKeepAliveTimeout(Poco::Timespan(2, 0));
        params->setTimeout(Poco::Timespan(5, 0));
        http = std::make_unique<Poco::Net::HTTPServer>(new RecordingHandlerFactory(state), threads, socket, params);
        http->start();
    }
};

HttpsTestServer::HttpsTestServer() : HttpsTestServer(TestCertificateAuthority()) {}

HttpsTestServer::HttpsTestServer(const TestCertificateAuthority& authority)
    : HttpsTestServer(authority, authority.issueServerCertificate())
{
}

// Members are initialized in the order of their declaration, so directory_ must stand before
// trustStorePath_ in the class.
HttpsTestServer::HttpsTestServer(const TestCertificateAuthority& authority, const KeyAndCertificate& serverCertificate,
                                 std::string listenHost)
    : authority_(authority), host_(std::move(listenHost)), trustStorePath_(directory_.file("trust-store.pem")),
      state_(std::make_shared<internals::HttpsServerState>())
{
    start(serverCertificate);
}

void HttpsTestServer::start(const KeyAndCertificate& server)
{
    authority_.writeTrustStore(trustStorePath_);
    const std::string keyPath = directory_.file("server-key.pem");
    const std::string certificatePath = directory_.file("server-certificate.pem");
    writeFile(keyPath, server.privateKeyPem);
    writeFile(certificatePath, server.certificatePem);
    // The context loads the key and the certificate from these paths, so both files must be
    // written by now. VERIFY_NONE means that clients are not asked for a certificate.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, keyPath,
                                                             certificatePath, "", Poco::Net::Context::VERIFY_NONE);
    server_ = std::make_unique<Server>(state_, context, host_);
}

HttpsTestServer::~HttpsTestServer()
{
    {
        // Setting the flag under the mutex means that a waiter either sees it before sleeping or
        // gets the wake-up. The lock must end before the join below, since a waking handler needs
        // the mutex to go on.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
    }
    try {
        server_->http->stopAll(true);
        server_->threads.joinAll();
    } catch (...) {
        // Nothing may leave a destructor; the threads end with the process.
    }
}

std::uint16_t HttpsTestServer::port() const
{
    return server_->socket.address().port();
}

std::string HttpsTestServer::baseUrl() const
{
    const bool ipv6 = host_.find(':') != std::string::npos;
    return "https://" + (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port());
}

void HttpsTestServer::shapeLink(std::uint64_t bytesPerSecond)
{
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Zero lifts the limit. Turns already booked stay as they are, and a body that began without
    // slices is not slowed.
    state_->linkRate = bytesPerSecond;
}

void HttpsTestServer::pauseLink(std::uint64_t afterBytes, std::chrono::milliseconds duration)
{
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Counts body bytes from now on, over all connections together; heads and trickled bodies do
    // not count. A pause asked for earlier but not yet reached is replaced.
    state_->bytesBeforePause = afterBytes;
    state_->pauseLength = duration;
}

void HttpsTestServer::enqueue(ScriptedResponse response)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Serves one request only; later requests take the entries behind it in order.
    state_->queue.push_back(std::move(response));
}

void HttpsTestServer::setDefaultResponse(ScriptedResponse response)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->defaultResponse = std::move(response);
}

void HttpsTestServer::setHandler(RequestHandler handler)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->handler = std::move(handler);
}

void HttpsTestServer::holdResponses()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->held = true;
}

void HttpsTestServer::releaseResponses()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->held = false;
    // A held answer waits without a time limit, so without this wake-up it could stay blocked
    // after the release.
    state_->changed.notify_all();
}

std::vector<RecordedRequest> HttpsTestServer::requests() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

std::size_t HttpsTestServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests.size();
}

bool HttpsTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Counts the requests since the last clearRequests and returns at once when enough are there
    // already; false means the time ran out.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

void HttpsTestServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->requests.clear();
}

Poco::Net::Context::Ptr HttpsTestServer::clientContext() const
{
    return clientContext(trustStorePath_);
}

Poco::Net::Context::Ptr HttpsTestServer::clientContext(const std::string& trustStorePath)
{
    // The programs' own set-up: a test that relies on a wrong host being refused checks what runs.
    return holvex::http::createClientContext(trustStorePath);
}

std::unique_ptr<Poco::Net::HTTPSClientSession> HttpsTestServer::createClientSession(Poco::Timespan timeout) const
{
    auto session = std::make_unique<Poco::Net::HTTPSClientSession>(host(), port(), clientContext());
    session->setTimeout(timeout);
    return session;
}

std::string decodeBase64(const std::string& text)
{
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    std::ostringstream out;
    // For empty text this sets the fail bit of out, but str() still returns the empty string.
    out << decoder.rdbuf();
    return out.str();
}

} // namespace testing_support

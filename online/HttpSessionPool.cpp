/*
 * Hands HTTP sessions to requests, takes them back and decides which may serve again. getSession
 * probes an idle session with sessionStatus and makes a new one if the probe fails; the
 * PooledSession wrapper returns it through freeSession, which probes again before storing it. The
 * first return arms a periodic purge that uses the same probe, while a separate slice timer drives
 * the bandwidth limiter and the speed measurement. Where locks nest, mutex_ is taken before
 * purgeMutex_, and timersMutex_ before speedMutex_.
 */
#include "online/HttpSessionPool.h"

#include "connection/SessionConnect.h"
#include "foundation/StringUtils.h"
#include "logging/LogTemplate.h"
#include "online/HttpDownloadSession.h"
#include "connection/ResponseBodyStream.h"
#include "online/SslManager.h"
#include "online/Url.h"
#include "oslayer/processes/Threads.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace holvex::http::internals {

namespace {

constexpr std::string_view multiCdnChannel = "MultiCdn";

using EventFields = std::map<std::string, std::string>;

/// Whether the connection has something to read (bytes, or the peer's end) at this moment.
bool readableNow(const Poco::Net::Socket& socket)
{
    // A zero wait makes this a poll: callers hold the pool's lock and must not wait for data.
    return socketReady(socket, Poco::Net::Socket::SELECT_READ, std::chrono::milliseconds(0));
}

/// The session object's identity while it lives: its address read as a signed 32-bit number.
std::int32_t sessionId(const HttpSessionPtr& session)
{
    // On a 64-bit system only the low 32 bits are kept, so an address ending in hexadecimal
    // F0000000 is logged as -268435456.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(session.get())));
}

/// Writes one event line. The extra fields come first and keep their values when they share a
/// name with a standard field.
void logMultiCdnEvent(std::string_view eventType, const HttpSessionPtr& session, const ServiceEndpoint& endpoint,
                      EventFields fields = {})
{
    // Checked first, so that a disabled channel costs no clock reading and no text building beyond
    // the caller's own fields.
    if (!logging::isChannelEnabled(multiCdnChannel)) {
        return;
    }
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    fields.emplace("timestamp", std::to_string(milliseconds.count()));
    fields.emplace("eventType", std::string(eventType));
    fields.emplace("threadId", std::to_string(oslayer::currentThreadId()));
    fields.emplace("sessionId", std::to_string(sessionId(session)));
    fields.emplace("endpoint", endpoint.text());
    logging::logChannelInformation(multiCdnChannel, "{}", formatMultiCdnEvent(fields));
}

void logPurge(const HttpSessionPtr& session, const ServiceEndpoint& endpoint, std::string_view context,
              SessionStatus status)
{
    logMultiCdnEvent("SessionPurged", session, endpoint,
                     {{"context", std::string(context)}, {"sessionStatus", std::string(sessionStatusName(status))}});
}

/// The request's URL as log lines show it; the host alone when the request makes no URL.
std::string loggedUrl(const HttpRequest& request)
{
    // createSession calls this from its error handler too, so a URL that cannot be composed must
    // not throw out of a log line.
    try {
        return composeUrl(request, [](std::string_view text) { return fundamentals::abbreviate(text); });
    } catch (const std::exception&) {
        return request.host;
    }
}

// createSession chose the type from the request's sessionKind, so freeSession can find the right
// store from the session alone, without the request.
bool isDownloadSession(const HttpSessionPtr& session)
{
    return dynamic_cast<const HttpDownloadSession*>(session.get()) != nullptr;
}

} // namespace

// The map yields the fields sorted by name, whatever order they were added in. The separator is
// written before each field but the first, so the closing brace follows the last value directly:
// a=1 and b=2 give two lines after the heading, the second ending in "2"}.
std::string formatMultiCdnEvent(const std::map<std::string, std::string>& fields)
{
    std::string text = "MultiCDNEventLog: {\n";
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!first) {
            text += ",\n";
        }
        first = false;
        fmt::format_to(std::back_inserter(text), "\t\"{}\" : \"{}\"", name, value);
    }
    text += "}\n";
    return text;
}

HttpSessionPool::PooledSession::PooledSession(HttpSessionPtr session, HttpSessionPool* pool, bool reuse)
    : session_(std::move(session)), pool_(pool), reuse_(reuse)
{
}

// Uses the raw pool pointer, so the pool must outlive every wrapper it handed out. Destructors are
// noexcept by default: an exception leaving this one would end the program, hence the catch-all at
// the end.
HttpSessionPool::PooledSession::~PooledSession()
{
    try {
        pool_->freeSession(*this);
    } catch (const Poco::Exception& error) {
        logging::logError("Failed to free pool session. {}", error.displayText());
    } catch (const std::exception& error) {
        logging::logError("Failed to free pool session. {}", error.what());
    } catch (...) {
        logging::logError("Failed to free pool session due to unknown reason. ");
    }
}

void HttpSessionPool::PooledSession::connect(Poco::Timespan limit)
{
    // connection_ is passed along so that abort() and resetAllSessions, on other threads, have
    // something to cut while this call is still waiting.
    connectWithin(*session_, limit, connection_);
}

void HttpSessionPool::PooledSession::abort() noexcept
{
    logging::logDebug("Breaking existing session: shutting down socket.");
    if (!connection_.cut()) {
        logging::logWarning("Abort was unsuccessful due to network problem: {}", "Invalid socket");
    }
}

HttpSessionPool::HttpSessionPool(std::uint64_t bandwidthLimit, SessionPoolSettings settings)
    : settings_(std::move(settings)),
      purgeTimer_(static_cast<long>(settings_.purgePeriod.count()), static_cast<long>(settings_.purgePeriod.count())),
      limiter_(bandwidthLimit)
{
    {
        std::lock_guard<std::mutex> lock(timersMutex_);
        updateSliceTimer();
    }
    if (bandwidthLimit == 0) {
        logging::logDebug("SessionPool created with no bandwidth limit");
    } else {
        logging::logDebug("SessionPool created with bandwidth limit {} B/s", bandwidthLimit);
    }
}

// Silences everything that can call back into the pool before its members go. The slice timer
// stops first because its ticks feed the speed calculator, which is dropped last.
HttpSessionPool::~HttpSessionPool()
{
    {
        std::lock_guard<std::mutex> lock(timersMutex_);
        stopSliceTimer();
    }
    std::unique_ptr<scheduling::DeadlineWatch> purgeStart;
    {
        std::lock_guard<std::mutex> lock(purgeMutex_);
        stopping_ = true;
        // Only moved out here, not destroyed. Destroying the watch waits for a startPurge under
        // way, and startPurge needs purgeMutex_ to finish, so doing it under this lock would
        // deadlock.
        purgeStart = std::move(purgeStart_);
    }
    // Gone before the timer stops, so that it cannot start it again; waits for a start under way.
    purgeStart.reset();
    // Poco lets a running callback finish before stop() returns, so no purgeTick touches the
    // stores afterwards. On a timer that was never started it does nothing.
    purgeTimer_.stop();
    std::unique_ptr<DownloadSpeedCalculator> calculator;
    {
        std::lock_guard<std::mutex> lock(speedMutex_);
        calculator = std::move(speedCalculator_);
    }
    calculator.reset(); // reports a speed of 0 while the pool's signal can still pass it on
}

std::shared_ptr<HttpSessionPool::PooledSession> HttpSessionPool::getSession(const HttpRequest& request)
{
    // Held from the lookup to the entry in handedOut_, so resetAllSessions runs either before this
    // request has a session or after the session can be found and cut.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!request.reuseSession) {
        HttpSessionPtr session = createSession(request);
        if (!session) {
            return nullptr;
        }
        logMultiCdnEvent("FreeStandingSessionCreated", session, endpointOf(*session));
        auto pooled = std::make_shared<PooledSession>(std::move(session), this, false);
        // A raw pointer on purpose: a shared one would keep the wrapper alive, and its destructor,
        // which gives the session back, would never run.
        handedOut_.push_back(pooled.get());
        return pooled;
    }

    std::uint16_t port = request.port;
    // The lookup needs the port a session really has. An https request with port 0 is looked up
    // under 443, the same port createSession leaves in a session made for it.
    if (port == 0) {
        port = request.scheme == ServiceEndpoint::Scheme::Http ? 80 : 443;
    }
    const ServiceEndpoint endpoint(request.scheme, request.host, port);
    SessionStore& store = request.sessionKind == 1 ? plainStore_ : downloadStore_;
    HttpSessionPtr session = store.take(endpoint, settings_.now());
    // A null session comes back as DoesNotExist: it leads to a new session like any failed probe,
    // but without a purge line.
    const SessionStatus status = sessionStatus(session);
    if (status == SessionStatus::Reusable) {
        logMultiCdnEvent("SessionReused", session, endpoint);
    } else {
        HttpSessionPtr created = createSession(request);
        // The session that failed its probe is held only by a local here, so this return drops it
        // as well.
        if (!created) {
            return nullptr;
        }
        logMultiCdnEvent("PolledSessionCreated", created, endpointOf(*created));
        if (status != SessionStatus::DoesNotExist) {
            session.reset();
            logPurge(created, endpoint, "attempted usage", status);
        }
        session = std::move(created);
    }
    // Has to come before the move below, which leaves the local pointer empty.
    inUse_.put(session, settings_.now());
    auto pooled = std::make_shared<PooledSession>(std::move(session), this, true);
    handedOut_.push_back(pooled.get());
    return pooled;
}

void HttpSessionPool::freeSession(PooledSession& pooled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Done first, and for both kinds of session: the wrapper is being destroyed, and
    // resetAllSessions would otherwise follow a dangling pointer.
    handedOut_.remove(&pooled);
    const HttpSessionPtr& session = pooled.sessionPointer();
    // Free-standing sessions were never entered in inUse_ and go into no store.
    if (!pooled.reuse()) {
        return;
    }
    inUse_.remove(session);
    // Probed again because the request may have ended early. Bytes of an unread answer still on
    // the socket give CloseWait, and the session, already out of inUse_, is then not stored.
    const SessionStatus status = sessionStatus(session);
    if (status != SessionStatus::Reusable) {
        logPurge(session, endpointOf(*session), "download finished", status);
        return;
    }
    logMultiCdnEvent("SessionKeptAlive", session, endpointOf(*session));
    bool linger = false;
    int lingerSeconds = 0;
    // A failing socket call throws here. The wrapper's destructor logs it, and the session is by
    // then in neither inUse_ nor a store.
    session->socket().getLinger(linger, lingerSeconds);
    if (!linger) {
        (isDownloadSession(session) ? downloadStore_ : plainStore_).put(session, settings_.now());
        armPurge();
    }
}

// Called by freeSession with mutex_ held. Only the first call does the work; later ones return at
// the flag.
void HttpSessionPool::armPurge()
{
    {
        std::lock_guard<std::mutex> lock(purgeMutex_);
        if (purgeArmed_ || stopping_) {
            return;
        }
        // Never cleared, not even when the watch cannot be made: in that case the handler below
        // starts the timer directly.
        purgeArmed_ = true;
    }
    // The pool goes only once every session is back, so nothing destroys the watch meanwhile.
    std::unique_ptr<scheduling::DeadlineWatch> watch;
    try {
        watch = std::make_unique<scheduling::DeadlineWatch>(settings_.purgePeriod);
    } catch (const std::system_error& error) {
        logging::logWarning("The purge of idle sessions cannot wait for its period ({}); its timer starts now.",
                            error.what());
        // The first purge is due at once but runs on the timer's own thread, where it waits until
        // freeSession's caller releases mutex_.
        startPurge();
        return;
    }
    // The reference survives the move below, since only the pointer changes hands. The watch is
    // stored before it gets its action so that the destructor can find it and wait for it.
    scheduling::DeadlineWatch& started = *watch;
    {
        std::lock_guard<std::mutex> lock(purgeMutex_);
        purgeStart_ = std::move(watch);
    }
    // Outside the lock: a period already passed starts the timer on this thread.
    started.setAction([this] { startPurge(); });
}

void HttpSessionPool::startPurge()
{
    std::lock_guard<std::mutex> lock(purgeMutex_);
    // Once stopping_ is set, a start would leave a timer calling into a pool that is being
    // destroyed.
    if (purgeStarted_ || stopping_) {
        return;
    }
    // A period has passed since the first session was kept idle: the first purge is due.
    purgeTimer_.setStartInterval(0);
    try {
        // Declared before purgeTimer_ in the class and so destroyed after it: the timer never
        // outlives the thread it runs on.
        purgeThread_ = std::make_unique<Poco::ThreadPool>(1, 1);
        purgeTimer_.start(Poco::TimerCallback<HttpSessionPool>(*this, &HttpSessionPool::onPurgeTimer),
                          Poco::Thread::PRIO_NORMAL, *purgeThread_);
    } catch (const std::exception& error) {
        // Runs on the deadline watcher, which nothing may end: idle sessions then stay until used.
        logging::logWarning("The purge of idle sessions cannot start: {}", error.what());
        // purgeArmed_ stays set, so sessions kept later do not try again and purgeStarted() goes
        // on returning false.
        return;
    }
    purgeStarted_ = true;
}

bool HttpSessionPool::purgeStarted() const
{
    std::lock_guard<std::mutex> lock(purgeMutex_);
    return purgeStarted_;
}

// Makes the session object without connecting it; that is left to PooledSession::connect. Known
// failures are logged and give null, which getSession passes on.
HttpSessionPtr HttpSessionPool::createSession(const HttpRequest& request)
{
    std::uint16_t defaultPort = 0;
    switch (request.scheme) {
    case ServiceEndpoint::Scheme::Http: defaultPort = 80; break;
    case ServiceEndpoint::Scheme::Https: defaultPort = 443; break;
    default:
        logging::logError("Unknown end-point scheme supplied, {}.", static_cast<std::int32_t>(request.scheme));
        return nullptr;
    }
    const bool secure = request.scheme == ServiceEndpoint::Scheme::Https;
    Poco::Net::Context::Ptr context;
    if (secure) {
        context = tlsContext();
        if (context.isNull()) {
            logging::logError("No TLS client context is set up; no HTTPS session for '{}'.", loggedUrl(request));
            return nullptr;
        }
    }

    HttpSessionPtr session;
    // Only Poco's exceptions become null. Others, such as std::bad_alloc, pass through getSession,
    // whose lock guard releases mutex_ on the way.
    try {
        if (request.sessionKind == 1) {
            session = secure ? std::make_shared<BoundedSession>(request.host, defaultPort, context)
                             : std::make_shared<BoundedSession>(request.host, defaultPort);
            logging::logDebug("Request '{}' is not reporting download speed.", loggedUrl(request));
        } else {
            session = secure ? std::make_shared<HttpDownloadSession>(request.host, defaultPort, context, limiter_)
                             : std::make_shared<HttpDownloadSession>(request.host, defaultPort, limiter_);
            logging::logDebug("Request '{}' is reporting download speed.", loggedUrl(request));
        }
        // Poco sessions start with keep-alive off, which asks the server to close the connection
        // after one answer; such a session could not serve a second request.
        session->setKeepAlive(true);
        // Overrides the scheme's port given to the constructor: https with port 8443 is made with
        // 443 and then set to 8443, while port 0 leaves 443.
        if (request.port != 0) {
            session->setPort(request.port);
        }
    } catch (const Poco::Exception& error) {
        logging::logError(error, "Failed creating a session for '{}'.", loggedUrl(request));
        return nullptr;
    }
    return session;
}

Poco::Net::Context::Ptr HttpSessionPool::tlsContext() const
{
    return settings_.tlsContext.isNull() ? SslManager::clientContext() : settings_.tlsContext;
}

void HttpSessionPool::resetAllSessions()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto reset = [](const HttpSessionPtr& session) {
        if (!session) {
            logging::logError("Null pointer in SessionPool map");
            return;
        }
        session->reset();
    };
    // Nobody uses an idle session while the lock is held.
    downloadStore_.forEach(reset);
    plainStore_.forEach(reset);
    // Sessions handed out belong to the threads using them; the lock keeps each alive (it is given
    // back under the lock) while its connection is shut down. One without a connection yet never
    // gets one.
    for (PooledSession* pooled : handedOut_) {
        // Shut down rather than closed: the system may give a closed descriptor's number to
        // another connection while the using thread still reads from it.
        pooled->connection_.cut();
    }
}

void HttpSessionPool::setBandwidthLimit(std::uint64_t bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(timersMutex_);
    // Comes before the timer update, which asks the limiter whether it is on. Going from 5000 to 0
    // while the pool is not busy therefore stops the slices.
    limiter_.setLimit(bytesPerSecond);
    updateSliceTimer();
}

void HttpSessionPool::setBusy(bool isBusy)
{
    std::lock_guard<std::mutex> lock(timersMutex_);
    // A repeated true would otherwise replace the running calculator and begin the measurement
    // anew.
    if (isBusy == busy_) {
        return;
    }
    busy_ = isBusy;
    if (isBusy) {
        auto calculator = std::make_unique<DownloadSpeedCalculator>(settings_.speedPeriod);
        // Direct, so the speed is passed on in the thread the calculator emits from, without
        // needing an event loop in the pool's thread.
        connect(calculator.get(), &DownloadSpeedCalculator::downloadSpeedUpdate, this,
                &HttpSessionPool::downloadSpeedUpdate, Qt::DirectConnection);
        // Connected and started before it is published below: with a limit on, slices are already
        // ticking and may feed it as soon as it is visible.
        calculator->start();
        {
            std::lock_guard<std::mutex> speedLock(speedMutex_);
            speedCalculator_ = std::move(calculator);
        }
        updateSliceTimer();
        return;
    }
    // busy_ is false by now, so this stops the slices unless a limit needs them. speedMutex_ must
    // not be held here: stopping waits for a running sliceTick, which needs that mutex to finish.
    updateSliceTimer();
    std::unique_ptr<DownloadSpeedCalculator> calculator;
    {
        std::lock_guard<std::mutex> speedLock(speedMutex_);
        // Slices that go on for a limit find no calculator from here on and add no sample. It is
        // destroyed outside speedMutex_ but still under timersMutex_, so a directly connected
        // receiver of the final speed must not call setBusy or setBandwidthLimit.
        calculator = std::move(speedCalculator_);
    }
    calculator.reset(); // stops its timer and reports a speed of 0
    limiter_.resetConsumed();
}

// Acts only on a change: a timer that is wanted and already running is left alone, so its rhythm
// is not disturbed.
void HttpSessionPool::updateSliceTimer()
{
    const bool wanted = busy_ || limiter_.enabled();
    if (wanted && !sliceTimer_) {
        // The first tick comes after 10 ms, then one every 5 ms. That is 200 a second, so a limit
        // of 200 bytes per second comes to one byte a tick.
        sliceTimer_ = std::make_unique<Poco::Timer>(10, 5);
        sliceTimer_->start(Poco::TimerCallback<HttpSessionPool>(*this, &HttpSessionPool::sliceTick));
    } else if (!wanted) {
        stopSliceTimer();
    }
}

void HttpSessionPool::stopSliceTimer()
{
    if (sliceTimer_) {
        // Waits for a tick in progress, so this must never be reached from sliceTick itself.
        sliceTimer_->stop();
        sliceTimer_.reset();
    }
}

void HttpSessionPool::sliceTick(Poco::Timer& timer)
{
    // Runs on every tick, with or without a calculator, because the limit needs it too. skipped()
    // is the number of ticks Poco left out when an earlier one ran late, so the limiter learns of
    // the time they covered.
    const std::uint64_t bytes = limiter_.slice(timer.skipped());
    std::lock_guard<std::mutex> lock(speedMutex_);
    if (speedCalculator_) {
        speedCalculator_->addSample(bytes);
    }
}

void HttpSessionPool::onPurgeTimer(Poco::Timer&)
{
    purgeTick();
}

void HttpSessionPool::purgeTick()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Read once, so both stores are judged by the same moment.
    const auto now = settings_.now();
    const auto purged = [](const HttpSessionPtr& session, SessionStatus status) {
        logPurge(session, endpointOf(*session), "periodic purge", status);
    };
    for (SessionStore* store : {&downloadStore_, &plainStore_}) {
        // Comes first, so sessions of expired endpoints need no probe. With the default settings
        // an endpoint is dropped roughly 60 to 70 seconds after its last use: a 60-second
        // allowance, checked every 10 seconds.
        store->purgeExpired(now, settings_.maxIdle);
        store->purgeUnusable(&HttpSessionPool::sessionStatus, purged);
    }
}

// Goes from the cheapest check to the dearest, and each relies on the one before: null is ruled
// out before the session is used, and a missing connection before its socket is probed.
SessionStatus HttpSessionPool::sessionStatus(const HttpSessionPtr& session)
{
    if (!session) {
        return SessionStatus::DoesNotExist;
    }
    if (session->networkException() != nullptr) {
        return SessionStatus::NetworkException;
    }
    if (!session->connected()) {
        return SessionStatus::NotConnected;
    }
    // The handlers run from specific to general, since the first two types derive from
    // Poco::Exception and would otherwise be caught as that. A failed probe thus costs the request
    // only a new session, not an error.
    try {
        // Bytes that arrived past the last answer (one the server sent out of turn) would be taken
        // for the answer to the next request, wherever they wait: in the session's buffer, in the
        // TLS layer's (decrypted from a record that also held the answer's end) or on the socket.
        // An idle keep-alive connection also turns readable when the peer closed it: either way it
        // cannot carry another request.
        if (bytesAfterAnswer(*session) || readableNow(session->socket())) {
            return SessionStatus::CloseWait;
        }
    } catch (const Poco::TimeoutException& error) {
        logging::logWarning(error, "Timeout exception during checking if session for endpoint {} is reusable.",
                            endpointOf(*session).text());
        return SessionStatus::Timeout;
    } catch (const Poco::Net::NetException& error) {
        logging::logWarning(error, "Net exception during checking if session for endpoint {} is reusable.",
                            endpointOf(*session).text());
        return SessionStatus::NetworkException;
    } catch (const Poco::Exception& error) {
        // A TLS socket without its TLS state cannot be asked what it holds.
        logging::logWarning(error, "Net exception during checking if session for endpoint {} is reusable.",
                            endpointOf(*session).text());
        return SessionStatus::NetworkException;
    }
    return SessionStatus::Reusable;
}

std::size_t HttpSessionPool::idleSessionCount(const ServiceEndpoint& endpoint) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return downloadStore_.sessionCount(endpoint) + plainStore_.sessionCount(endpoint);
}

std::size_t HttpSessionPool::inUseSessionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Free-standing sessions are listed in handedOut_ alone: with two reusable sessions and one
    // free-standing one out, this gives 2.
    return inUse_.sessionCount();
}

} // namespace holvex::http::internals

#pragma once
// The HTTP client sessions of every request: kept alive per endpoint and handed out again (last in,
// first out) after a check that the connection still works, or made afresh for each request that
// does not reuse sessions. Idle sessions that went bad and endpoints unused for a minute are dropped
// by a periodic purge, on a timer of its own that starts one period after the first session was
// kept idle (before that there is nothing to purge, and a short run never starts it). Download
// sessions read within the bandwidth limit, and while the pool is busy their speed is measured. Every step of a session's life is one event line on the "MultiCdn" log
// channel.

#include "connection/SessionConnect.h"
#include "foundation/time/DeadlineWatch.h"
#include "online/BandwidthLimiter.h"
#include "online/DownloadSpeedCalculator.h"
#include "online/HttpMessage.h"
#include "online/SessionStatus.h"
#include "online/SessionStore.h"

#include <QObject>

#include <Poco/Net/Context.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timer.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace holvex::http::internals {

/// What a pool runs on besides its bandwidth limit. The defaults are the programs' own; tests
/// shorten the periods and hand in a clock.
struct SessionPoolSettings {
    /// The TLS client context of HTTPS sessions; null: the live SslManager's. Without either the
    /// pool makes no HTTPS session, so none ever falls back to an unverified default.
    Poco::Net::Context::Ptr tlsContext;
    /// When an endpoint was last used and whether it has been idle too long.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    std::chrono::milliseconds purgePeriod{10000};
    /// How long an endpoint may stay unused before the purge drops it.
    std::chrono::milliseconds maxIdle{60000};
    /// The download speed is measured once per period.
    std::chrono::milliseconds speedPeriod{1000};
};

class HttpSessionPool : public QObject {
    Q_OBJECT

public:
    using SessionStore = internals::SessionStore;

    /// A session handed out for one request; given back to the pool when the last reference goes.
    class PooledSession {
    public:
        PooledSession(HttpSessionPtr session, HttpSessionPool* pool, bool reuse);
        /// Gives the session back; a failure is logged ("Failed to free pool session. <text>"),
        /// never thrown.
        ~PooledSession();
        PooledSession(const PooledSession&) = delete;
        PooledSession& operator=(const PooledSession&) = delete;

        BoundedSession& session() const noexcept { return *session_; }
        const HttpSessionPtr& sessionPointer() const noexcept { return session_; }
        bool reuse() const noexcept { return reuse_; }

        /// Connects the session within the limit, from the name lookup to the end of the TLS
        /// handshake (connectWithin), unless its kept connection is still usable; the session has
        /// no other way to a connection. abort() cuts any step of it, and once aborted it throws
        /// Poco::Net::ConnectionAbortedException. Called by the thread using the session.
        void connect(Poco::Timespan limit);

        /// Cuts the session's connection from any thread: a lookup waited for ends, and a blocking
        /// read or write on the connection ends at once with an error; the descriptor stays open
        /// until the thread using the session closes it. With neither a tracked connection nor a
        /// lookup (or when shutting down fails) a warning is logged ("Abort was unsuccessful due to
        /// network problem: <text>"); the abort still takes effect: connect() refuses from then on.
        void abort() noexcept;

    private:
        friend class HttpSessionPool;

        HttpSessionPtr session_;
        HttpSessionPool* pool_;
        bool reuse_;
        ConnectionCut connection_;
    };

    /// Starts the slices when the limit (bytes per second, 0 for none) is on.
    explicit HttpSessionPool(std::uint64_t bandwidthLimit, SessionPoolSettings settings = {});
    /// Stops the timers first, then releases the sessions and the speed measurement (which reports 0).
    ~HttpSessionPool() override;
    HttpSessionPool(const HttpSessionPool&) = delete;
    HttpSessionPool& operator=(const HttpSessionPool&) = delete;

    /// A session for the request: with `reuseSession` an idle one of its endpoint that is still
    /// reusable, else a new one, registered as in use; without it always a new free-standing one.
    /// Null when no session can be made for the request (a scheme other than http and https, an
    /// HTTPS request without a TLS context, a host the session refuses); the error is logged.
    std::shared_ptr<PooledSession> getSession(const HttpRequest& request);

    /// Breaks the connection of every session the pool knows. Idle sessions are closed (they stay in
    /// their stores and fail their next check); sessions handed out, in use or free-standing, are
    /// aborted: their connection is shut down and the thread using them closes it.
    void resetAllSessions();

    /// Bytes per second; below 200 switches the limit off.
    void setBandwidthLimit(std::uint64_t bytesPerSecond);
    /// Starts (true) or stops (false) the speed measurement and, while no limit is on, the slices.
    void setBusy(bool isBusy);

    /// Whether the session can carry another request. Never throws: a probe that fails becomes a
    /// status, with a warning line.
    static SessionStatus sessionStatus(const HttpSessionPtr& session);

    /// The periodic purge, as its timer runs it: drops idle endpoints unused for too long, then idle
    /// sessions that are no longer reusable ("SessionPurged", "periodic purge").
    void purgeTick();

    /// Whether the purge timer has started.
    bool purgeStarted() const;

    /// Idle sessions of the endpoint (download and plain).
    std::size_t idleSessionCount(const ServiceEndpoint& endpoint) const;
    /// Reusable sessions handed out and not yet given back.
    std::size_t inUseSessionCount() const;
    const BandwidthLimiter& bandwidthLimiter() const noexcept { return limiter_; }

signals:
    void downloadSpeedUpdate(holvex::http::BytesPerSecond speed);

private:
    void freeSession(PooledSession& pooled);
    HttpSessionPtr createSession(const HttpRequest& request);
    Poco::Net::Context::Ptr tlsContext() const;
    void sliceTick(Poco::Timer& timer);
    void onPurgeTimer(Poco::Timer& timer);
    /// Arranges the purge timer's start one period from now, once: a session was just kept idle.
    void armPurge();
    /// Starts the purge timer unless it runs or the pool is going; its first purge is at once.
    void startPurge();
    /// Runs the slices while the pool is busy or a limit is on. Call with timersMutex_ held.
    void updateSliceTimer();
    void stopSliceTimer();

    const SessionPoolSettings settings_;
    mutable std::mutex mutex_;
    std::unique_ptr<DownloadSpeedCalculator> speedCalculator_; // guarded by speedMutex_
    SessionStore downloadStore_;
    SessionStore plainStore_;
    SessionStore inUse_;
    /// Every session handed out and not yet given back, reusable or free-standing.
    std::list<PooledSession*> handedOut_;
    /// The purge timer's own thread (Poco's default pool would start two for it), made when the
    /// timer starts: a pool starts its thread at once. Guarded by purgeMutex_.
    std::unique_ptr<Poco::ThreadPool> purgeThread_;
    Poco::Timer purgeTimer_;
    /// Guards the purge's start: whether it was arranged, started, or the pool is going.
    mutable std::mutex purgeMutex_;
    bool purgeArmed_ = false;   // guarded by purgeMutex_
    bool purgeStarted_ = false; // guarded by purgeMutex_
    bool stopping_ = false;     // guarded by purgeMutex_
    /// Starts the purge timer when it passes (on the process's deadline watcher).
    std::unique_ptr<scheduling::DeadlineWatch> purgeStart_; // guarded by purgeMutex_
    std::unique_ptr<Poco::Timer> sliceTimer_; // guarded by timersMutex_
    BandwidthLimiter limiter_;
    /// Serialises setBusy, setBandwidthLimit and the destruction: the owners of the two timers.
    std::mutex timersMutex_;
    /// Guards the speed calculator between the slices that feed it and setBusy that drops it.
    std::mutex speedMutex_;
    bool busy_ = false; // guarded by timersMutex_
};

/// The text of a "MultiCdn" event line: "MultiCDNEventLog: {", a line break, each field as a tab,
/// "\"name\" : \"value\"", the fields separated by "," and a line break, then "}" and a line break.
std::string formatMultiCdnEvent(const std::map<std::string, std::string>& fields);

} // namespace holvex::http::internals

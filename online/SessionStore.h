#pragma once
// Idle (or handed-out) HTTP client sessions of the session pool, kept per endpoint with the time
// each endpoint's list was last used.

#include "connection/BoundedSession.h"
#include "online/ServiceEndpoint.h"
#include "online/SessionStatus.h"

#include <Poco/Net/HTTPClientSession.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>

namespace holvex::http::internals {

/// A plain or download session, HTTP or HTTPS.
using HttpSessionPtr = std::shared_ptr<BoundedSession>;

/// Endpoints in the pool's order: by scheme, then host (byte-wise), then port.
struct EndpointLess {
    bool operator()(const ServiceEndpoint& left, const ServiceEndpoint& right) const noexcept;
};

/// The endpoint a session talks to: https when it is secure, else http, with its host and port.
ServiceEndpoint endpointOf(const Poco::Net::HTTPClientSession& session);

/// Sessions per endpoint in the order they were put in, and when each endpoint last gave or took
/// one. An endpoint is in both maps or neither, and its list is never empty. Not thread-safe: the
/// pool guards it.
class SessionStore {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using StatusOf = std::function<SessionStatus(const HttpSessionPtr&)>;
    using Purged = std::function<void(const HttpSessionPtr&, SessionStatus)>;

    /// The session put in last for the endpoint (null when there is none); touches the endpoint,
    /// or erases it when that was its last session.
    HttpSessionPtr take(const ServiceEndpoint& endpoint, TimePoint now);
    /// Appends the session to its endpoint's list and touches the endpoint.
    void put(const HttpSessionPtr& session, TimePoint now);
    /// Removes this very session (found by pointer), keeping the others in order; false when it is
    /// not in the store.
    bool remove(const HttpSessionPtr& session);
    void eraseEndpoint(const ServiceEndpoint& endpoint);

    /// Erases every endpoint last used `maxIdle` or longer before `now`, with its sessions.
    void purgeExpired(TimePoint now, std::chrono::system_clock::duration maxIdle);
    /// Removes every session whose status is not Reusable, telling `purged` first.
    void purgeUnusable(const StatusOf& statusOf, const Purged& purged);

    /// Calls `visit` for every session, endpoint by endpoint in order.
    void forEach(const std::function<void(const HttpSessionPtr&)>& visit) const;

    std::size_t sessionCount(const ServiceEndpoint& endpoint) const;
    std::size_t sessionCount() const;

private:
    std::map<ServiceEndpoint, std::list<HttpSessionPtr>, EndpointLess> sessions_;
    std::map<ServiceEndpoint, TimePoint, EndpointLess> lastUse_;
};

} // namespace holvex::http::internals

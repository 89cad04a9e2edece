#include "online/SessionStore.h"

#include <algorithm>
#include <tuple>

namespace holvex::http::internals {

bool EndpointLess::operator()(const ServiceEndpoint& left, const ServiceEndpoint& right) const noexcept
{
    // std::string compares its bytes as unsigned chars.
    return std::tie(left.scheme, left.host, left.port) < std::tie(right.scheme, right.host, right.port);
}

ServiceEndpoint endpointOf(const Poco::Net::HTTPClientSession& session)
{
    return ServiceEndpoint(session.secure() ? ServiceEndpoint::Scheme::Https : ServiceEndpoint::Scheme::Http,
                           session.getHost(), session.getPort());
}

HttpSessionPtr SessionStore::take(const ServiceEndpoint& endpoint, TimePoint now)
{
    const auto found = sessions_.find(endpoint);
    if (found == sessions_.end()) {
        return nullptr;
    }
    lastUse_[endpoint] = now;
    HttpSessionPtr session = std::move(found->second.back());
    found->second.pop_back();
    if (found->second.empty()) {
        sessions_.erase(found);
        lastUse_.erase(endpoint);
    }
    return session;
}

void SessionStore::put(const HttpSessionPtr& session, TimePoint now)
{
    const ServiceEndpoint endpoint = endpointOf(*session);
    lastUse_[endpoint] = now;
    sessions_[endpoint].push_back(session);
}

bool SessionStore::remove(const HttpSessionPtr& session)
{
    const auto found = sessions_.find(endpointOf(*session));
    if (found == sessions_.end()) {
        return false;
    }
    auto& list = found->second;
    const auto entry = std::find(list.begin(), list.end(), session);
    if (entry == list.end()) {
        return false;
    }
    list.erase(entry);
    if (list.empty()) {
        lastUse_.erase(found->first);
        sessions_.erase(found);
    }
    return true;
}

void SessionStore::eraseEndpoint(const ServiceEndpoint& endpoint)
{
    sessions_.erase(endpoint);
    lastUse_.erase(endpoint);
}

void SessionStore::purgeExpired(TimePoint now, std::chrono::system_clock::duration maxIdle)
{
    for (auto entry = lastUse_.begin(); entry != lastUse_.end();) {
        if (now - entry->second >= maxIdle) {
            sessions_.erase(entry->first);
            entry = lastUse_.erase(entry);
        } else {
            ++entry;
        }
    }
}

void SessionStore::purgeUnusable(const StatusOf& statusOf, const Purged& purged)
{
    for (auto entry = sessions_.begin(); entry != sessions_.end();) {
        auto& list = entry->second;
        for (auto session = list.begin(); session != list.end();) {
            const SessionStatus status = statusOf(*session);
            if (status == SessionStatus::Reusable) {
                ++session;
                continue;
            }
            purged(*session, status);
            session = list.erase(session);
        }
        if (list.empty()) {
            lastUse_.erase(entry->first);
            entry = sessions_.erase(entry);
        } else {
            ++entry;
        }
    }
}

void SessionStore::forEach(const std::function<void(const HttpSessionPtr&)>& visit) const
{
    for (const auto& [endpoint, list] : sessions_) {
        for (const auto& session : list) {
            visit(session);
        }
    }
}

std::size_t SessionStore::sessionCount(const ServiceEndpoint& endpoint) const
{
    const auto found = sessions_.find(endpoint);
    return found == sessions_.end() ? 0 : found->second.size();
}

std::size_t SessionStore::sessionCount() const
{
    std::size_t count = 0;
    for (const auto& entry : sessions_) {
        count += entry.second.size();
    }
    return count;
}

} // namespace holvex::http::internals

// The lookups of connectWithin: one lookup of a name at a time in the process, shared by the
// sessions that need it, each on a thread of its own, and no more than maximumPendingLookups at once.
#include "connection/SessionConnectInternal.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace holvex::http {

/// Registers the lookup being waited for with the connection, so that cutting it ends the wait.
class LookupWait {
public:
    LookupWait(ConnectionCut& cut, std::shared_ptr<PendingLookup> lookup) : cut_(cut)
    {
        const std::lock_guard lock(cut_.mutex_);
        cut_.lookup_ = std::move(lookup);
        cutAlready_ = cut_.cut_;
    }
    ~LookupWait()
    {
        const std::lock_guard lock(cut_.mutex_);
        cut_.lookup_.reset();
    }
    LookupWait(const LookupWait&) = delete;
    LookupWait& operator=(const LookupWait&) = delete;

    bool cutAlready() const noexcept { return cutAlready_; }

private:
    ConnectionCut& cut_;
    bool cutAlready_ = false;
};

namespace internals {

namespace {

/// The lookups running in the process, by name (lower case), each until its resolver answers.
struct LookupRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<PendingLookup>> running; // guarded by mutex
};

LookupRegistry& lookupRegistry()
{
    // Never destroyed: a lookup left behind may end after the process's static destruction began.
    static LookupRegistry* const registry = new LookupRegistry;
    return *registry;
}

/// The exception a failed lookup raises, as Poco raises it for the error.
[[noreturn]] void throwLookupFailure(int error, const std::string& host)
{
    switch (error) {
    case oslayer::WSAHOST_NOT_FOUND: throw Poco::Net::HostNotFoundException(host);
    case oslayer::WSANO_DATA: throw Poco::Net::NoAddressFoundException(host);
    case oslayer::WSATRY_AGAIN: throw Poco::Net::DNSException("Temporary DNS error while resolving", host);
    case oslayer::WSANO_RECOVERY: throw Poco::Net::DNSException("Non recoverable DNS error while resolving", host);
    default: throw Poco::Net::DNSException(fmt::format("The lookup failed with error {}", error), host);
    }
}

/// Runs the lookup on a thread of its own: the C library's lookup cannot be interrupted. Its result
/// is published for every session waiting, and the name leaves the registry, so that the next
/// session looks it up anew.
void startLookup(const std::shared_ptr<PendingLookup>& lookup, const std::string& host, const std::string& key)
{
    std::thread([lookup, host, key] {
        std::vector<std::string> texts;
        const int error = oslayer::getAddressInfo(host, texts);
        std::vector<Poco::Net::IPAddress> addresses;
        for (const std::string& text : texts) {
            Poco::Net::IPAddress address;
            if (Poco::Net::IPAddress::tryParse(text, address)) {
                addresses.push_back(address);
            }
        }
        {
            LookupRegistry& registry = lookupRegistry();
            const std::lock_guard lock(registry.mutex);
            registry.running.erase(key);
        }
        {
            const std::lock_guard lock(lookup->mutex);
            lookup->error = error != 0 ? error : addresses.empty() ? oslayer::WSANO_DATA : 0;
            lookup->addresses = std::move(addresses);
            lookup->done = true;
        }
        lookup->changed.notify_all();
    }).detach();
}

/// The lookup of the host: the one running, or a new one while fewer than the most run.
std::shared_ptr<PendingLookup> shareLookup(const std::string& host)
{
    const std::string key = Poco::toLower(host);
    LookupRegistry& registry = lookupRegistry();
    std::unique_lock lock(registry.mutex);
    if (const auto found = registry.running.find(key); found != registry.running.end()) {
        return found->second;
    }
    if (registry.running.size() >= maximumPendingLookups) {
        throw Poco::Net::DNSException(
            fmt::format("{} name lookups are still running; no further one is started", maximumPendingLookups),
            host);
    }
    auto lookup = std::make_shared<PendingLookup>();
    registry.running.emplace(key, lookup);
    lock.unlock();
    try {
        startLookup(lookup, host, key);
    } catch (...) {
        lock.lock();
        registry.running.erase(key);
        throw;
    }
    return lookup;
}

} // namespace

std::vector<Poco::Net::IPAddress> lookUp(const std::string& host, Clock::time_point end, ConnectionCut& cut)
{
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(host, literal)) {
        return {literal};
    }
    if (cut.isCut()) {
        throwCut("the lookup of the host");
    }
    const std::shared_ptr<PendingLookup> lookup = shareLookup(host);
    const LookupWait wait(cut, lookup);
    if (wait.cutAlready()) {
        throwCut("the lookup of the host");
    }
    std::unique_lock lock(lookup->mutex);
    lookup->changed.wait_until(lock, end, [&] { return lookup->done || cut.isCut(); });
    if (lookup->done) {
        if (lookup->error != 0) {
            throwLookupFailure(lookup->error, host);
        }
        return lookup->addresses;
    }
    if (cut.isCut()) {
        throwCut("the lookup of the host");
    }
    throw Poco::TimeoutException(fmt::format("The lookup of '{}' did not end within the time-out", host));
}

} // namespace internals

} // namespace holvex::http

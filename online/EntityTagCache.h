#pragma once
// The entity-tag cache of GET responses as the HTTP client uses it: what it stores per request URL
// and the three operations it asks of the store. The store itself (a database of the storage
// library) is installed by the program that caches, so that a program that never caches does not
// load the database libraries.

#include "foundation/Optional.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace holvex::http {

/// One cached response: the entity tag the server sent and the body it came with.
struct CachedResponse {
    std::string eTag;
    std::string body;
};

/// A failure of the cache's database, as opposed to a failure of the program.
class EntityTagCacheError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EntityTagCache {
public:
    virtual ~EntityTagCache() = default;

    /// The key under which the cache keeps a URL; log lines name cached requests by it, never by
    /// the URL, which may carry tokens.
    virtual std::string key(const std::string& url) const = 0;
    /// The response kept for the URL in the cache the suffix selects, or nothing; throws when the
    /// cache cannot be read. `purpose` names this use in the cache's own log lines.
    virtual fundamentals::Optional<CachedResponse> find(const std::string& suffix, const std::string& purpose,
                                                        const std::string& url) = 0;
    /// Keeps the response for the URL, with the time of the store. A failure of the database
    /// throws EntityTagCacheError; any other failure its own error.
    virtual void store(const std::string& suffix, const std::string& purpose, const std::string& url,
                       const CachedResponse& response) = 0;
    /// Compacts the cache's file.
    virtual void compact(const std::string& suffix) = 0;
};

/// Makes the cache the one every HTTP client of the process uses (null: none). Without a cache,
/// a client given an entity-tag suffix caches nothing.
void installEntityTagCache(std::shared_ptr<EntityTagCache> cache);
std::shared_ptr<EntityTagCache> installedEntityTagCache();

} // namespace holvex::http

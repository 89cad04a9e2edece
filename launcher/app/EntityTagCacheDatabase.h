#pragma once
// The launcher's entity-tag cache: the HTTP client's cached responses in the entity-tag database
// of the desktop client's storage folder. The launcher installs it at start-up.

#include "online/EntityTagCache.h"

namespace orv::launcher_application {

class EntityTagCacheDatabase : public holvex::http::EntityTagCache {
public:
    /// The lower-case hexadecimal MD5 of the URL.
    std::string key(const std::string& url) const override;
    /// Opens the database ("<purpose> for <key>") for the lookup.
    holvex::fundamentals::Optional<holvex::http::CachedResponse> find(const std::string& suffix,
                                                                     const std::string& purpose,
                                                                     const std::string& url) override;
    /// The database's own failures (it cannot be opened, its table is missing or damaged) throw
    /// EntityTagCacheError.
    void store(const std::string& suffix, const std::string& purpose, const std::string& url,
               const holvex::http::CachedResponse& response) override;
    /// VACUUM, on a session named "VACUUM at shutdown".
    void compact(const std::string& suffix) override;
};

} // namespace orv::launcher_application

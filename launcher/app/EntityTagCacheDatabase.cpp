#include "launcher/app/EntityTagCacheDatabase.h"

#include "storage/DatabaseErrors.h"
#include "storage/ETag.h"
#include "storage/ETagsDb.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/Statement.h>

#include <chrono>

namespace orv::launcher_application {

namespace {

namespace etags = holvex::etags_caching;

holvex::sql_fundamentals::SystemTimePoint now()
{
    return std::chrono::time_point_cast<holvex::sql_fundamentals::Ticks>(std::chrono::system_clock::now());
}

} // namespace

std::string EntityTagCacheDatabase::key(const std::string& url) const
{
    return etags::requestUrlHash(url);
}

holvex::fundamentals::Optional<holvex::http::CachedResponse>
EntityTagCacheDatabase::find(const std::string& suffix, const std::string& purpose, const std::string& url)
{
    etags::ETagsDb database(etags::eTagsUseName(purpose, url), suffix);
    etags::ETag stored(etags::RequestUrlHash{key(url)}, "", "", now());
    if (stored.exists(database.session()) &&
        stored.retrieve(database.session()).result == holvex::sql_fundamentals::DatabaseOperationResult::Retrieved) {
        return holvex::http::CachedResponse{stored.eTag(), stored.response()};
    }
    return {};
}

void EntityTagCacheDatabase::store(const std::string& suffix, const std::string& purpose, const std::string& url,
                                   const holvex::http::CachedResponse& response)
{
    try {
        const etags::ETag fresh(etags::RequestUrlHash{key(url)}, response.eTag, response.body, now());
        etags::ETagsDb database(etags::eTagsUseName(purpose, url), suffix);
        fresh.store(database.session());
    } catch (const holvex::sql_fundamentals::GeneralDatabaseError& error) {
        throw holvex::http::EntityTagCacheError(error.what());
    } catch (const Poco::Data::DataException& error) {
        // The database layer's own failures (a read-only or damaged file) are cache failures too.
        throw holvex::http::EntityTagCacheError(error.displayText());
    }
}

void EntityTagCacheDatabase::compact(const std::string& suffix)
{
    etags::ETagsDb database("VACUUM at shutdown", suffix);
    auto statement = etags::makeVacuumStatement(database.session());
    *statement << "VACUUM", Poco::Data::Keywords::now;
}

} // namespace orv::launcher_application

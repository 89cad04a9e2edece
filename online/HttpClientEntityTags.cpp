// The entity-tag cache: a cached GET sends the stored tag, a fresh tag is stored with its body, a
// "304 Not Modified" is answered from the store, and the database is compacted at shutdown.

#include "online/HttpClient.h"

#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "online/HttpClientInternal.h"
#include "storage/DatabaseErrors.h"
#include "storage/ETagsDb.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>

#include <chrono>

namespace holvex::http {

bool HttpClient::cachesRequest(const HttpRequest& request) const
{
    return entityTagSuffix_.hasValue() && request.method == HttpMethod::Get && request.useETagCache;
}

void HttpClient::lookUpEntityTag(RequestContext& context)
{
    if (!cachesRequest(context.request)) {
        return;
    }
    const std::string& hash = context.entityTag.urlHash();
    try {
        etags_caching::ETagsDb database(etags_caching::eTagsUseName("HttpClient::performRequest Retrieve ETag", context.url),
                                        *entityTagSuffix_);
        etags_caching::ETag stored(etags_caching::RequestUrlHash{hash}, "", "", context.entityTag.requestedAt());
        if (stored.exists(database.session()) &&
            stored.retrieve(database.session()).result == sql_fundamentals::DatabaseOperationResult::Retrieved) {
            context.entityTag = stored;
            logging::logChannelInformation(internals::trafficChannel, "Found ETag '{}' for request '{}' (hash={}).",
                                           logging::outsideText(stored.eTag()), context.logUrl, hash);
        } else {
            logging::logChannelInformation(internals::trafficChannel,
                                           "Request '{}' (hash={}) has no ETag stored. Proceeding without it.",
                                           context.logUrl, hash);
        }
    } catch (const std::exception& error) {
        logging::logError("Failed to retrieve ETag for request '{}' (hash={}): {}. Proceeding without ETag.",
                          context.logUrl, hash, logging::outsideText(error.what()));
    }
}

void HttpClient::storeEntityTag(RequestContext& context)
{
    if (!cachesRequest(context.request)) {
        return;
    }
    const std::int32_t status = context.response.status;
    const std::uint64_t requestId = context.request.id;
    const std::string& hash = context.entityTag.urlHash();
    bool cacheHit = false;
    try {
        if (status == 200 || status == 202) {
            const std::string eTag = context.response.header("ETag");
            if (eTag.empty()) {
                logging::logChannelInformation(internals::trafficChannel, "Received no ETag for request [{}] '{}'.", requestId,
                                               context.logUrl);
                return;
            }
            logging::logChannelInformation(internals::trafficChannel, "Storing ETag '{}' for request [{}] '{}' ({}).",
                                           logging::outsideText(eTag), requestId, context.logUrl, hash);
            const etags_caching::ETag fresh(etags_caching::RequestUrlHash{hash}, eTag, context.response.body,
                                            std::chrono::time_point_cast<sql_fundamentals::Ticks>(
                                                std::chrono::system_clock::now()));
            etags_caching::ETagsDb database(
                etags_caching::eTagsUseName("HttpClient::performRequest Store ETag", context.url), *entityTagSuffix_);
            fresh.store(database.session());
        } else if (status == 304) {
            if (context.entityTag.eTag().empty()) {
                logging::logWarning("Received HTTP 304 (Not Modified) without sending an ETag for request [{}] '{}'.",
                                    requestId, context.logUrl);
                return;
            }
            cacheHit = true;
            const etags_caching::ETag refreshed(etags_caching::RequestUrlHash{hash}, context.entityTag.eTag(),
                                                context.entityTag.response(),
                                                std::chrono::time_point_cast<sql_fundamentals::Ticks>(
                                                    std::chrono::system_clock::now()));
            etags_caching::ETagsDb database(
                etags_caching::eTagsUseName("HttpClient::performRequest Update ETag Timestamp", context.url),
                *entityTagSuffix_);
            refreshed.store(database.session());
        }
    } catch (const sql_fundamentals::GeneralDatabaseError& error) {
        logging::logWarning("Can't store eTag to database during performRequest. Database access failed. Error: {}",
                            logging::outsideText(error.what()));
    } catch (const Poco::Data::DataException& error) {
        // The database layer's own failures (a read-only or damaged file) are cache failures too.
        logging::logWarning("Can't store eTag to database during performRequest. Database access failed. Error: {}",
                            logging::outsideText(error.displayText()));
    }
    if (cacheHit) {
        context.response.body = context.entityTag.response();
        context.response.status = 200;
    }
}

void HttpClient::compactEntityTagDatabase()
{
    if (!entityTagSuffix_) {
        return;
    }
    logging::logInformation("VACUUMing ETags DB.");
    try {
        etags_caching::ETagsDb database("VACUUM at shutdown", *entityTagSuffix_);
        auto statement = etags_caching::makeVacuumStatement(database.session());
        *statement << "VACUUM", Poco::Data::Keywords::now;
    } catch (const Poco::Exception& error) {
        logging::logError("Error while VACUUMing ETags DB: {} ({})", error.name(), logging::outsideText(error.message()));
    } catch (const std::exception& error) {
        logging::logError("Error while VACUUMing ETags DB: {}", logging::outsideText(error.what()));
    }
}

} // namespace holvex::http

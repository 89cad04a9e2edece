// The entity-tag cache: a cached GET sends the stored tag, a fresh tag is stored with its body, a
// "304 Not Modified" is answered from the store, and the database is compacted at shutdown.

#include "online/HttpClient.h"

#include "logging/LogTemplate.h"
#include "logging/OutsideText.h"
#include "online/HttpClientInternal.h"

#include <Poco/Exception.h>

namespace holvex::http {

bool HttpClient::cachesRequest(const HttpRequest& request) const
{
    // All three must hold: a suffix that selects the database, the GET method, and the request's
    // own wish to be cached.
    return entityTagSuffix_.hasValue() && request.method == HttpMethod::Get && request.useETagCache;
}

void HttpClient::lookUpEntityTag(RequestContext& context)
{
    if (!cachesRequest(context.request)) {
        return;
    }
    // Kept in the context, so that the lookup and the later store use the same cache even if
    // another is installed during the exchange. A null here makes storeEntityTag do nothing.
    context.cache = installedEntityTagCache();
    if (!context.cache) {
        return;
    }
    try {
        // Computed first, so that the log lines below, the failure's included, can name the
        // request by it. If this call itself throws, the key in the log is empty.
        context.cacheKey = context.cache->key(context.url);
        const fundamentals::Optional<CachedResponse> stored =
            context.cache->find(*entityTagSuffix_, "HttpClient::performRequest Retrieve ETag", context.url);
        if (stored) {
            context.entityTag = stored.value();
            logging::logChannelInformation(internals::trafficChannel, "Found ETag '{}' for request '{}' (hash={}).",
                                           logging::outsideText(context.entityTag.eTag), context.logUrl,
                                           context.cacheKey);
        } else {
            logging::logChannelInformation(internals::trafficChannel,
                                           "Request '{}' (hash={}) has no ETag stored. Proceeding without it.",
                                           context.logUrl, context.cacheKey);
        }
    } catch (const std::exception& error) {
        // A failed lookup costs only the saved transfer. The tag stays empty while context.cache
        // stays set, so a fresh response can still be stored.
        logging::logError("Failed to retrieve ETag for request '{}' (hash={}): {}. Proceeding without ETag.",
                          context.logUrl, context.cacheKey, logging::outsideText(error.what()));
    }
}

void HttpClient::storeEntityTag(RequestContext& context)
{
    // Null when the request takes no part in caching or no cache is installed.
    if (!context.cache) {
        return;
    }
    const std::int32_t status = context.response.status;
    const std::uint64_t requestId = context.request.id;
    bool cacheHit = false;
    try {
        if (status == 200 || status == 202) {
            const std::string eTag = context.response.header("ETag");
            // Without a tag there is nothing to send next time, so nothing is stored; an entry
            // kept from earlier is not removed.
            if (eTag.empty()) {
                logging::logChannelInformation(internals::trafficChannel, "Received no ETag for request [{}] '{}'.", requestId,
                                               context.logUrl);
                return;
            }
            logging::logChannelInformation(internals::trafficChannel, "Storing ETag '{}' for request [{}] '{}' ({}).",
                                           logging::outsideText(eTag), requestId, context.logUrl, context.cacheKey);
            context.cache->store(*entityTagSuffix_, "HttpClient::performRequest Store ETag", context.url,
                                 CachedResponse{eTag, context.response.body});
        } else if (status == 304) {
            // With no tag there is no stored body to answer from, so the 304 is left as it is.
            if (context.entityTag.eTag.empty()) {
                logging::logWarning("Received HTTP 304 (Not Modified) without sending an ETag for request [{}] '{}'.",
                                    requestId, context.logUrl);
                return;
            }
            // Set before the store, so that a database failure there still lets the listener have
            // the cached body.
            cacheHit = true;
            // Writes the same tag and body again, which renews the time kept with them.
            context.cache->store(*entityTagSuffix_, "HttpClient::performRequest Update ETag Timestamp", context.url,
                                 context.entityTag);
        }
    } catch (const EntityTagCacheError& error) {
        logging::logWarning("Can't store eTag to database during performRequest. Database access failed. Error: {}",
                            logging::outsideText(error.what()));
    }
    if (cacheHit) {
        // The listener sees an ordinary 200 with the stored body and cannot tell it from a full
        // download by status. The headers remain those of the 304.
        context.response.body = context.entityTag.body;
        context.response.status = 200;
    }
}

void HttpClient::compactEntityTagDatabase()
{
    // Runs on the first shutdown only. Without a suffix no database was selected, so there is
    // nothing to compact.
    if (!entityTagSuffix_) {
        return;
    }
    const std::shared_ptr<EntityTagCache> cache = installedEntityTagCache();
    if (!cache) {
        return;
    }
    logging::logInformation("VACUUMing ETags DB.");
    try {
        cache->compact(*entityTagSuffix_);
    } catch (const Poco::Exception& error) {
        logging::logError("Error while VACUUMing ETags DB: {} ({})", error.name(), logging::outsideText(error.message()));
    } catch (const std::exception& error) {
        logging::logError("Error while VACUUMing ETags DB: {}", logging::outsideText(error.what()));
    }
}

} // namespace holvex::http

/*
 * Keeps the cached response for a request URL in the ETags table, keyed by the MD5 of the URL. The
 * body is compressed on its way into the row and decompressed on its way out, and the time crosses
 * as whole seconds. A store first reads the row it would replace, through the session's own
 * retrieve with its retries, and then chooses between leaving, updating and inserting. The clock
 * behind the written time is process-wide and replaceable, guarded by a mutex.
 */
#include "storage/ETag.h"

#include "foundation/Compression.h"
#include "logging/LogTemplate.h"
#include "storage/DatabaseStream.h"

#include <Poco/Data/LOB.h>
#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <mutex>
#include <utility>
#include <vector>

namespace holvex::etags_caching {

using Poco::Data::Keywords::bind;
using Poco::Data::Keywords::into;
using Poco::Data::Keywords::now;
using sql_fundamentals::DatabaseOperationResult;
using sql_fundamentals::EntityOperationResult;
using sql_fundamentals::SystemTimePoint;

namespace {

std::mutex currentTimeMutex;

std::function<SystemTimePoint()>& currentTimeSource()
{
    static std::function<SystemTimePoint()> source;
    return source;
}

SystemTimePoint currentTime()
{
    // Copied under the mutex and called after it is released, so a slow source does not block
    // other threads and one that calls setCurrentTime() does not deadlock.
    std::function<SystemTimePoint()> source;
    {
        std::lock_guard<std::mutex> lock(currentTimeMutex);
        source = currentTimeSource();
    }
    if (source) {
        return source();
    }
    return std::chrono::time_point_cast<sql_fundamentals::Ticks>(std::chrono::system_clock::now());
}

Poco::Data::BLOB compressedBody(const std::string& response)
{
    const std::string compressed = compression::compressString(response);
    return Poco::Data::BLOB(reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size());
}

} // namespace

// The hash covers the URL's bytes as they stand: URLs that differ in letter case or a trailing
// slash get separate entries. The result is 32 lowercase hex digits.
std::string requestUrlHash(const std::string& requestUrl)
{
    Poco::MD5Engine engine;
    engine.update(requestUrl);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

ETag::ETag(const std::string& requestUrl, std::string eTag, std::string response, const SystemTimePoint& requestedAt)
    : ETag(RequestUrlHash{requestUrlHash(requestUrl)}, std::move(eTag), std::move(response), requestedAt)
{
}

ETag::ETag(RequestUrlHash hash, std::string eTag, std::string response, const SystemTimePoint& requestedAt)
    : requestUrlHash_(std::move(hash.value)), eTag_(std::move(eTag)), response_(std::move(response)),
      requestedAt_(requestedAt)
{
}

EntityOperationResult ETag::retrieve(sql_fundamentals::DatabaseSession& session)
{
    // Vectors accept a result without rows, so a missing row can be told from a row whose values
    // are empty.
    std::vector<std::string> tags;
    std::vector<Poco::Data::BLOB> bodies;
    std::vector<Poco::UInt64> times;
    sql_fundamentals::ReadStatement statement(session);
    statement << "\nSELECT eTag, response, strftime('%s', requestedAt) as requestedAt\n\tFROM ETags WHERE "
                 "requestUrlHash = ?;\n\t\t",
        bind(requestUrlHash_), into(tags), into(bodies), into(times), now;
    if (tags.empty()) {
        return {DatabaseOperationResult::MissingEntity,
                fmt::format("Could not find any ETag information for URL hash '{}'", requestUrlHash_)};
    }
    const Poco::Data::BLOB& body = bodies.front();
    // Decompressed before the members are assigned: should it throw, the entity keeps its old
    // values.
    std::string response = compression::decompressString(
        std::string(reinterpret_cast<const char*>(body.rawContent()), body.size()));
    const auto seconds = std::chrono::seconds(static_cast<std::int64_t>(times.front()));
    eTag_ = tags.front();
    response_ = std::move(response);
    requestedAt_ = SystemTimePoint(std::chrono::duration_cast<sql_fundamentals::Ticks>(seconds));
    return {DatabaseOperationResult::Retrieved, {}};
}

EntityOperationResult ETag::store(sql_fundamentals::DatabaseSession& session) const
{
    if (eTag_.empty()) {
        return {DatabaseOperationResult::InvalidData, fmt::format("Cannot store an empty tag for {}.", *this)};
    }
    // The row gets the time of the store, not requestedAt_, which stays as it is. DATETIME writes
    // UTC text that strftime('%s') in retrieve() turns back into seconds: 86400 becomes 1970-01-02
    // 00:00:00 and is read as 86400.
    const std::int64_t time = sql_fundamentals::secondsValue(currentTime());
    // When DatabaseStream::store takes the lock itself and no transaction is open, this runs
    // inside an immediate transaction, so no other connection can add the row between this check
    // and the INSERT.
    if (exists(session)) {
        ETag stored(RequestUrlHash{requestUrlHash_}, {}, {}, currentTime());
        bool unchanged = false;
        try {
            session.retrieve(stored);
            unchanged = stored.requestUrlHash_ == requestUrlHash_ && stored.eTag_ == eTag_
                        && stored.response_ == response_;
        } catch (const compression::FailedDecompressionError& error) {
            // A stored body that cannot be read would otherwise block every later store of the URL:
            // it is replaced.
            logging::logWarning("The cached response for URL hash '{}' is unreadable and is replaced. {}",
                                requestUrlHash_, error.message());
        }
        if (unchanged) {
            // The row keeps its old requestedAt here, although a newer time was computed.
            return {DatabaseOperationResult::AlreadyUpToDate, {}};
        }
        sql_fundamentals::WriteStatement statement(session);
        // bind copies its value, which lets the compressed body be a temporary.
        statement << "\nUPDATE ETags\nSET\n\teTag = :eTag,\n\tresponse = :response,"
                     "\n\trequestedAt = DATETIME(:time, 'unixepoch')\nWHERE\nrequestUrlHash = :url;\n\t\t\t",
            bind(eTag_), bind(compressedBody(response_)), bind(time), bind(requestUrlHash_), now;
        return {DatabaseOperationResult::Updated, {}};
    }
    sql_fundamentals::WriteStatement statement(session);
    statement << "\nINSERT INTO ETags(requestUrlHash, eTag, response, requestedAt)\nVALUES(:url, :eTag, :response, "
                 "DATETIME(:time, 'unixepoch'));\n\t\t",
        bind(requestUrlHash_), bind(eTag_), bind(compressedBody(response_)), bind(time), now;
    return {DatabaseOperationResult::Inserted, {}};
}

bool ETag::exists(sql_fundamentals::DatabaseSession& session) const
{
    // COUNT yields one row even when nothing matches, so a plain variable is enough here.
    std::uint32_t count = 0;
    sql_fundamentals::ReadStatement statement(session);
    statement << "SELECT COUNT(id) FROM ETags WHERE requestUrlHash = ?;", bind(requestUrlHash_), into(count), now;
    return count > 0;
}

std::string toString(const ETag& tag)
{
    return fmt::format("URL hash={hash}, ETag={eTag}, response size={size}", fmt::arg("hash", tag.urlHash()),
                       fmt::arg("eTag", tag.eTag()), fmt::arg("size", tag.response().size()));
}

namespace internals {

void setCurrentTime(std::function<SystemTimePoint()> source)
{
    std::lock_guard<std::mutex> lock(currentTimeMutex);
    currentTimeSource() = std::move(source);
}

} // namespace internals

} // namespace holvex::etags_caching

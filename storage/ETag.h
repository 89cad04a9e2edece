#pragma once
// One cached HTTP response of the entity-tag cache (table ETags): the request URL's hash, the
// entity tag the server sent and the response body, stored compressed.

#include "storage/ColumnReaders.h"
#include "storage/Entity.h"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace holvex::etags_caching {

/// The layout the cache expects of its file. The launcher does not create the table.
inline constexpr std::string_view eTagsTableSchema =
    "\nCREATE TABLE ETags(\n\t'id' INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n\t'requestUrlHash' TEXT NOT NULL,"
    "\n\t'eTag' TEXT NOT NULL,\n\t'response' BLOB NOT NULL,\n\t'requestedAt' TEXT NOT NULL,"
    "\n\tCONSTRAINT 'UK_ETags_requestUrl' UNIQUE('requestUrlHash'),"
    "\n\tCONSTRAINT 'CK_ETags_requestUrl' CHECK(trim(requestUrlHash) <> ''),"
    "\n\tCONSTRAINT 'CK_ETags_eTag' CHECK(trim(eTag) <> ''),"
    "\n\tCONSTRAINT 'CK_ETags_requestedAt' CHECK(trim(requestedAt) <> '')\n);\n";

/// The lower-case hexadecimal MD5 of the URL's bytes.
std::string requestUrlHash(const std::string& requestUrl);

/// An already computed URL hash, given in place of a URL.
struct RequestUrlHash {
    std::string value;
};

class ETag : public sql_fundamentals::Entity {
public:
    ETag(const std::string& requestUrl, std::string eTag, std::string response,
         const sql_fundamentals::SystemTimePoint& requestedAt);
    ETag(RequestUrlHash hash, std::string eTag, std::string response,
         const sql_fundamentals::SystemTimePoint& requestedAt);

    /// Loads tag, body (decompressed) and the stored time (whole seconds) of the hash.
    sql_fundamentals::EntityOperationResult retrieve(sql_fundamentals::DatabaseSession& session) override;
    /// Inserts, updates (a changed tag or body, or a stored body that cannot be decompressed) or
    /// leaves the row (AlreadyUpToDate, time unchanged). The body is stored compressed; the time
    /// written is the time of the write.
    sql_fundamentals::EntityOperationResult store(sql_fundamentals::DatabaseSession& session) const override;
    bool exists(sql_fundamentals::DatabaseSession& session) const override;

    const std::string& urlHash() const noexcept { return requestUrlHash_; }
    const std::string& eTag() const noexcept { return eTag_; }
    const std::string& response() const noexcept { return response_; }
    sql_fundamentals::SystemTimePoint requestedAt() const noexcept { return requestedAt_; }

private:
    std::string requestUrlHash_;
    std::string eTag_;
    std::string response_;
    sql_fundamentals::SystemTimePoint requestedAt_;
};

/// "URL hash=<hash>, ETag=<tag>, response size=<bytes>".
std::string toString(const ETag& tag);

namespace internals {

/// Replaces the clock whose current time stores write; an empty function restores the system
/// clock. For tests.
void setCurrentTime(std::function<sql_fundamentals::SystemTimePoint()> currentTime);

} // namespace internals

} // namespace holvex::etags_caching

template <>
struct fmt::formatter<holvex::etags_caching::ETag> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::etags_caching::ETag& tag, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::etags_caching::toString(tag), context);
    }
};

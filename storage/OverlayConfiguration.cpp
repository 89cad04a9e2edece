#include "storage/OverlayConfiguration.h"

#include "storage/ColumnReaders.h"
#include "storage/DatabaseStream.h"
#include "storage/ProductConfigurationSupport.h"


#include <utility>

namespace holvex::product_management {

using Poco::Data::Keywords::bind;
using Poco::Data::Keywords::now;
using sql_fundamentals::DatabaseOperationResult;
using sql_fundamentals::EntityOperationResult;
using sql_fundamentals::productIdValue;

namespace {
constexpr std::string_view overlayTable = "OverlayConfiguration";
}

OverlayConfiguration::OverlayConfiguration(std::string productId, bool isSupported, std::string injectionMethod)
    : productId_(std::move(productId)), isSupported_(isSupported), injectionMethod_(std::move(injectionMethod))
{
    if (productId_.empty()) {
        throw error_handling::TracedError("Overlay configuration's product ID may not be empty");
    }
}

const std::string& OverlayConfiguration::allRowsText()
{
    static const std::string text = "SELECT productId, isSupported, injectionMethod FROM OverlayConfiguration";
    return text;
}

OverlayConfiguration OverlayConfiguration::fromRow(const sql_fundamentals::PreparedQuery& row, std::string productId)
{
    const bool isSupported = sql_fundamentals::readBool(row, 1, "isSupported");
    return OverlayConfiguration(std::move(productId), isSupported, sql_fundamentals::readText(row, 2, "injectionMethod"));
}

EntityOperationResult OverlayConfiguration::retrieve(sql_fundamentals::DatabaseSession& session)
{
    if (productId_.empty()) {
        return {DatabaseOperationResult::InvalidData, "Product ID is empty"};
    }
    fundamentals::Optional<OverlayConfiguration> found = internals::readFirstProductRow(
        session, allRowsText(), productId_,
        [&](const sql_fundamentals::PreparedQuery& row) { return fromRow(row, productId_); });
    if (!found.hasValue()) {
        return internals::missingEntity("OverlayConfiguration", productId_);
    }
    *this = std::move(found.value());
    return {DatabaseOperationResult::Retrieved, {}};
}

EntityOperationResult OverlayConfiguration::store(sql_fundamentals::DatabaseSession& session) const
{
    if (productId_.empty()) {
        return {DatabaseOperationResult::InvalidData, "Product ID is empty"};
    }
    if (internals::hasProductRow(session, overlayTable, productId_)) {
        if (internals::loadStored<OverlayConfiguration>(session, productId_) == *this) {
            return {DatabaseOperationResult::AlreadyUpToDate, {}};
        }
        sql_fundamentals::WriteStatement update(session);
        update << "UPDATE OverlayConfiguration SET isSupported = ?, injectionMethod = ? WHERE productId = ?;",
            bind(isSupported_), bind(injectionMethod_), bind(productIdValue(productId_)), now;
        return {DatabaseOperationResult::Updated, {}};
    }
    sql_fundamentals::WriteStatement insert(session);
    insert << "INSERT INTO OverlayConfiguration(productId, isSupported, injectionMethod) VALUES (?, ?, ?);",
        bind(productIdValue(productId_)), bind(isSupported_), bind(injectionMethod_), now;
    return {DatabaseOperationResult::Inserted, {}};
}

void OverlayConfiguration::remove(sql_fundamentals::DatabaseSession& session) const
{
    internals::deleteProductRows(session, "DELETE FROM OverlayConfiguration WHERE productId = ?;", productId_);
}

bool OverlayConfiguration::exists(sql_fundamentals::DatabaseSession& session) const
{
    return internals::hasProductRow(session, overlayTable, productId_);
}

std::string toString(const OverlayConfiguration& configuration)
{
    return fmt::format("Overlay supported={} using method '{}'", configuration.isSupported(),
                       configuration.injectionMethod());
}

} // namespace holvex::product_management

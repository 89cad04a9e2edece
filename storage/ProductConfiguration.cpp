#include "storage/ProductConfiguration.h"

#include "storage/DatabaseStream.h"
#include "storage/ProductConfigurationSupport.h"


#include <fmt/chrono.h>

#include <ctime>
#include <utility>

namespace holvex::product_management {

using Poco::Data::Keywords::bind;
using Poco::Data::Keywords::now;
using sql_fundamentals::DatabaseOperationResult;
using sql_fundamentals::EntityOperationResult;
using sql_fundamentals::productIdValue;

namespace {

constexpr std::string_view productConfigurationTable = "ProductConfiguration";

template <typename Part>
void checkPart(const std::string& productId, const fundamentals::Optional<Part>& part, const char* partName)
{
    if (part.hasValue() && part->productId() != productId) {
        throw error_handling::TracedError(fmt::format("Product configuration product ID mismatch: '{}' != '{}' ({})",
                                                      productId, part->productId(), partName));
    }
}

/// Loads the part when its row exists; otherwise leaves it absent.
template <typename Part>
fundamentals::Optional<Part> loadPart(sql_fundamentals::DatabaseSession& session, Part part)
{
    if (!sql_fundamentals::hasEntry(session, part)) {
        return {};
    }
    session.retrieve(part);
    return fundamentals::Optional<Part>(std::move(part));
}

template <typename Part>
void storePart(sql_fundamentals::DatabaseSession& session, const std::string& productId,
               const fundamentals::Optional<Part>& part)
{
    if (part.hasValue()) {
        session.store(part.value());
    } else {
        sql_fundamentals::deleteEntry(session, Part(productId));
    }
}

} // namespace

ProductConfiguration::ProductConfiguration(std::string productId,
                                           fundamentals::Optional<CloudSavesConfiguration> cloudSaves,
                                           fundamentals::Optional<OverlayConfiguration> overlay,
                                           fundamentals::Optional<InstallationConfiguration> installation,
                                           sql_fundamentals::SystemTimePoint createdAt)
    : productId_(std::move(productId)), cloudSaves_(std::move(cloudSaves)), overlay_(std::move(overlay)),
      installation_(std::move(installation)), createdAt_(createdAt)
{
    checkProductId(productId_);
    checkPart(productId_, cloudSaves_, "cloud saves");
    checkPart(productId_, overlay_, "overlay");
    checkPart(productId_, installation_, "installation");
}

void ProductConfiguration::checkProductId(const std::string& productId)
{
    if (productId.empty()) {
        throw error_handling::TracedError("Product configuration's product ID may not be empty");
    }
}

const std::string& ProductConfiguration::allRowsText()
{
    static const std::string text = "SELECT productId, strftime('%s', createdAt) AS createdAt FROM ProductConfiguration";
    return text;
}

sql_fundamentals::SystemTimePoint ProductConfiguration::createdAtOf(const sql_fundamentals::PreparedQuery& row)
{
    return sql_fundamentals::readTimePoint(row, 1, "createdAt");
}

EntityOperationResult ProductConfiguration::retrieve(sql_fundamentals::DatabaseSession& session)
{
    if (productId_.empty()) {
        return {DatabaseOperationResult::InvalidData,
                "ProductConfiguration's product ID cannot be empty during retrieval"};
    }
    const fundamentals::Optional<sql_fundamentals::SystemTimePoint> createdAt =
        internals::readFirstProductRow(session, allRowsText(), productId_, &ProductConfiguration::createdAtOf);
    if (!createdAt.hasValue()) {
        return internals::missingEntity("ProductConfiguration", productId_);
    }
    auto cloudSaves = loadPart(session, CloudSavesConfiguration(productId_));
    auto overlay = loadPart(session, OverlayConfiguration(productId_));
    auto installation = loadPart(session, InstallationConfiguration(productId_));
    *this = ProductConfiguration(productId_, std::move(cloudSaves), std::move(overlay), std::move(installation),
                                 createdAt.value());
    return {DatabaseOperationResult::Retrieved, {}};
}

EntityOperationResult ProductConfiguration::store(sql_fundamentals::DatabaseSession& session) const
{
    if (productId_.empty()) {
        return {DatabaseOperationResult::InvalidData, "ProductConfiguration's product ID cannot be empty while storing"};
    }
    const bool existed = internals::hasProductRow(session, productConfigurationTable, productId_);
    const std::int64_t createdAtSeconds = sql_fundamentals::secondsValue(createdAt_);
    if (existed) {
        const auto stored = internals::loadStored<ProductConfiguration>(session, productId_);
        if (stored == *this && stored.createdAt_ == createdAt_) {
            return {DatabaseOperationResult::AlreadyUpToDate, {}};
        }
        sql_fundamentals::WriteStatement update(session);
        update << "UPDATE ProductConfiguration SET createdAt = datetime(?, 'unixepoch') WHERE productId = ?;",
            bind(createdAtSeconds), bind(productIdValue(productId_)), now;
    } else {
        internals::ensureProductRow(session, productId_);
        sql_fundamentals::WriteStatement insert(session);
        insert << "INSERT INTO ProductConfiguration (productId, createdAt) VALUES (?, datetime(?, 'unixepoch'));",
            bind(productIdValue(productId_)), bind(createdAtSeconds), now;
    }
    storePart(session, productId_, cloudSaves_);
    storePart(session, productId_, overlay_);
    storePart(session, productId_, installation_);
    return {existed ? DatabaseOperationResult::Updated : DatabaseOperationResult::Inserted, {}};
}

void ProductConfiguration::remove(sql_fundamentals::DatabaseSession& session) const
{
    internals::deleteProductRows(session, "DELETE FROM ProductConfiguration WHERE productId = ?;", productId_);
    // The schema's cascades act only where foreign keys are enforced: the parts go explicitly, so
    // that no orphaned part comes back with a later configuration of the product.
    CloudSavesConfiguration(productId_).remove(session);
    OverlayConfiguration(productId_).remove(session);
    InstallationConfiguration(productId_).remove(session);
}

const std::string& ProductConfiguration::existsText()
{
    static const std::string text = internals::productRowCountText(productConfigurationTable);
    return text;
}

bool ProductConfiguration::exists(sql_fundamentals::DatabaseSession& session) const
{
    return internals::hasProductRow(session, productConfigurationTable, productId_);
}

bool operator==(const ProductConfiguration& left, const ProductConfiguration& right)
{
    return &left == &right
           || (left.productId_ == right.productId_ && left.cloudSaves_ == right.cloudSaves_
               && left.overlay_ == right.overlay_ && left.installation_ == right.installation_);
}

std::string toString(const ProductConfiguration& configuration)
{
    // Whole seconds, rounded down, in local time.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(configuration.createdAt().time_since_epoch());
    const std::tm local = fmt::localtime(static_cast<std::time_t>(seconds.count()));
    return fmt::format("Configuration Stored At: {:%F %T} for '{}' {} {}", local, configuration.productId(),
                       configuration.cloudSaves(), configuration.overlay());
}

} // namespace holvex::product_management

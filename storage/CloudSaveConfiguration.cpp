/*
 * Loads, saves, compares and prints a product's cloud-save switch and its set of save locations,
 * kept in two tables under the same product id. The configuration owns the locations object and
 * drives it: loading, storing and removing the switch also handles the location rows. Both store
 * methods first load what the database holds and write nothing when it equals the object. Both
 * retrieve methods build the new content apart and assign it last, so a failed read leaves the
 * object as it was. Rows are decoded by position, which ties each query text to its row reader.
 */
#include "storage/CloudSaveConfiguration.h"

#include "foundation/Optional.h"
#include "foundation/StringUtils.h"
#include "storage/ColumnReaders.h"
#include "storage/DatabaseStream.h"
#include "storage/ProductConfigurationSupport.h"


#include <utility>
#include <vector>

namespace holvex::product_management {

using Poco::Data::Keywords::bind;
using Poco::Data::Keywords::now;
using sql_fundamentals::DatabaseOperationResult;
using sql_fundamentals::EntityOperationResult;
using sql_fundamentals::productIdValue;

namespace {

// These names serve the existence checks; the SQL texts below spell the tables out themselves, so
// a rename has to touch both.
constexpr std::string_view locationsTable = "CloudSavesLocations";
constexpr std::string_view cloudSaveConfigurationTable = "CloudSavesConfiguration";

void deleteLocations(sql_fundamentals::DatabaseSession& session, const std::string& productId)
{
    internals::deleteProductRows(session, "DELETE FROM CloudSavesLocations WHERE productId = ?;", productId);
}

} // namespace

// The case-insensitive option is not stored in the database, just the pattern text. As
// QRegularExpression compares pattern and options, records should be built here: one made without
// the option would differ from its stored copy, and store would never find it up to date.
CloudSavesLocation makeCloudSavesLocation(std::string name, std::string location, const std::string& filter)
{
    return {std::move(name), std::move(location),
            QRegularExpression(QString::fromStdString(filter), QRegularExpression::CaseInsensitiveOption)};
}

CloudSavesLocations::CloudSavesLocations(std::string productId, CloudSavesLocationSet locations)
    : CloudSavesLocationSet(std::move(locations)), productId_(std::move(productId))
{
    // The check reads the member, since the parameter has been moved from by now. Moving from an
    // object can still leave it with an empty id later, which retrieve and store refuse on their
    // own.
    if (productId_.empty()) {
        throw error_handling::TracedError("Cloud saves locations' product ID may not be empty");
    }
}

const std::string& CloudSavesLocations::allRowsText()
{
    // The order of the columns is a contract with locationOf, which reads positions 1 to 3. The
    // text has no WHERE clause, as retrieve narrows it to one product.
    static const std::string text = "SELECT productId, location, name, regex FROM CloudSavesLocations";
    return text;
}

// Position 0, the product id, is not read. A NULL in one of the three columns makes readText
// throw, so it ends the whole load instead of giving an incomplete record.
CloudSavesLocation CloudSavesLocations::locationOf(const sql_fundamentals::PreparedQuery& row)
{
    std::string location = sql_fundamentals::readText(row, 1, "location");
    std::string name = sql_fundamentals::readText(row, 2, "name");
    const std::string filter = sql_fundamentals::readText(row, 3, "regex");
    return makeCloudSavesLocation(std::move(name), std::move(location), filter);
}

EntityOperationResult CloudSavesLocations::retrieve(sql_fundamentals::DatabaseSession& session)
{
    if (productId_.empty()) {
        return {DatabaseOperationResult::InvalidData,
                "Cloud saves locations' product ID cannot be empty while retrieving"};
    }
    // Rows are gathered in a separate set, so an exception halfway leaves the records held so far
    // untouched.
    CloudSavesLocationSet loaded;
    const std::size_t rows = internals::forEachProductRow(
        session, internals::ofOneProduct(allRowsText()), productId_,
        [&](const sql_fundamentals::PreparedQuery& row) { loaded.insert(locationOf(row)); });
    // Having no location is an error here, so a caller for whom that is normal must ask for
    // existence first, as CloudSavesConfiguration::retrieve does.
    if (rows == 0) {
        return internals::missingEntity("CloudSavesLocations", productId_);
    }
    // Assigning through the base class replaces the records and keeps the product id.
    CloudSavesLocationSet::operator=(std::move(loaded));
    return {DatabaseOperationResult::Retrieved, {}};
}

// Compares with the stored rows, then upserts the whole set and deletes what is left over. With A
// and B stored and the set holding a renamed B and a new C, A is deleted, B updated and C
// inserted.
EntityOperationResult CloudSavesLocations::store(sql_fundamentals::DatabaseSession& session) const
{
    if (productId_.empty()) {
        return {DatabaseOperationResult::InvalidData, "Cloud saves locations' product ID cannot be empty while storing"};
    }
    const bool existed = internals::hasProductRow(session, locationsTable, productId_);
    std::vector<std::string> removed;
    if (existed) {
        const auto stored = internals::loadStored<CloudSavesLocations>(session, productId_);
        if (stored == *this) {
            return {DatabaseOperationResult::AlreadyUpToDate, {}};
        }
        for (const CloudSavesLocation& record : stored) {
            // The lookup goes by location alone, so a record whose name or filter changed counts
            // as present and is left to the upsert.
            if (find(record) == end()) {
                removed.push_back(record.location);
            }
        }
    }
    // Four variables a location: many locations take several statements.
    internals::insertInBatches(session,
                               "INSERT INTO CloudSavesLocations(productId, location, name, regex) VALUES ({}) "
                               "ON CONFLICT(productId, location) DO UPDATE SET name = excluded.name, "
                               "regex = excluded.regex;",
                               "?, ?, ?, ?", 4, *this, [this](auto& insert, const CloudSavesLocation& record) {
                                   // The four values must follow the column list of the statement,
                                   // and their number must match the 4 passed above.
                                   insert, bind(productIdValue(productId_)), bind(record.location),
                                       bind(record.name), bind(record.regex.pattern().toStdString());
                               });
    // The listed locations are exactly those not in the set, so this cannot delete a row written
    // just before.
    internals::deleteListedRows(session, "DELETE FROM CloudSavesLocations WHERE productId = ? AND location IN ({});",
                                productId_, removed);
    return {existed ? DatabaseOperationResult::Updated : DatabaseOperationResult::Inserted, {}};
}

void CloudSavesLocations::remove(sql_fundamentals::DatabaseSession& session) const
{
    deleteLocations(session, productId_);
}

bool CloudSavesLocations::exists(sql_fundamentals::DatabaseSession& session) const
{
    return internals::hasProductRow(session, locationsTable, productId_);
}

bool operator==(const CloudSavesLocations& left, const CloudSavesLocations& right)
{
    // Equal sizes are required before the walk, as it advances the right-hand iterator without
    // checking for its end.
    if (left.productId_ != right.productId_ || left.size() != right.size()) {
        return false;
    }
    // Both sets are ordered by location, so equal sets meet pair by pair and one pass is enough.
    auto other = right.begin();
    for (const CloudSavesLocation& record : left) {
        if (record != *other++) {
            return false;
        }
    }
    return true;
}

// The id is checked inside the initialiser so that an empty one is reported with this message,
// before the locations' constructor can throw its own. The locations take the member and not the
// parameter, which has been moved from; this needs productId_ to stay declared before locations_.
CloudSavesConfiguration::CloudSavesConfiguration(std::string productId, CloudSavesLocationSet locations, bool enabled)
    : productId_(productId.empty()
                     ? throw error_handling::TracedError("Cloud saves configuration's product ID may not be empty")
                     : std::move(productId)),
      locations_(productId_, std::move(locations)), enabled_(enabled)
{
}

const std::string& CloudSavesConfiguration::allRowsText()
{
    static const std::string text = "SELECT productId, enabled FROM CloudSavesConfiguration";
    return text;
}

bool CloudSavesConfiguration::enabledOf(const sql_fundamentals::PreparedQuery& row)
{
    return sql_fundamentals::readBool(row, 1, "enabled");
}

EntityOperationResult CloudSavesConfiguration::retrieve(sql_fundamentals::DatabaseSession& session)
{
    if (productId_.empty()) {
        return {DatabaseOperationResult::InvalidData,
                "Cloud saves configuration's product ID cannot be empty while retrieving"};
    }
    const fundamentals::Optional<bool> enabled =
        internals::readFirstProductRow(session, allRowsText(), productId_, &CloudSavesConfiguration::enabledOf);
    if (!enabled.hasValue()) {
        return internals::missingEntity("Cloud saves configuration", productId_);
    }
    // A product without locations is valid here and keeps this empty set. Retrieving without the
    // check would report a missing entity.
    CloudSavesLocations locations(productId_);
    if (sql_fundamentals::hasEntry(session, locations)) {
        session.retrieve(locations);
    }
    // Just the records pass into the constructor, which takes the base set, and the new object
    // attaches the product id to them again.
    CloudSavesConfiguration loaded(productId_, std::move(locations), enabled.value());
    *this = std::move(loaded);
    return {DatabaseOperationResult::Retrieved, {}};
}

EntityOperationResult CloudSavesConfiguration::store(sql_fundamentals::DatabaseSession& session) const
{
    if (productId_.empty()) {
        return {DatabaseOperationResult::InvalidData,
                "Cloud saves configuration's product ID cannot be empty while storing"};
    }
    const bool existed = internals::hasProductRow(session, cloudSaveConfigurationTable, productId_);
    if (existed) {
        // The stored copy includes its locations, so equality allows both writes to be skipped.
        if (internals::loadStored<CloudSavesConfiguration>(session, productId_) == *this) {
            return {DatabaseOperationResult::AlreadyUpToDate, {}};
        }
        // Also reached when nothing but the locations differ; the switch is then rewritten with
        // the same value.
        sql_fundamentals::WriteStatement update(session);
        update << "UPDATE CloudSavesConfiguration SET enabled = ? WHERE productId = ?;", bind(enabled_),
            bind(productIdValue(productId_)), now;
    } else {
        sql_fundamentals::WriteStatement insert(session);
        // The id is bound first here and last in the update, following the placeholders of each
        // statement.
        insert << "INSERT INTO CloudSavesConfiguration(productId, enabled) VALUES (?, ?);",
            bind(productIdValue(productId_)), bind(enabled_), now;
    }
    // The location store compares with its own rows again, so a change of the switch alone leaves
    // them unwritten.
    if (!locations_.empty()) {
        session.store(locations_);
    } else {
        sql_fundamentals::deleteEntry(session, locations_);
    }
    return {existed ? DatabaseOperationResult::Updated : DatabaseOperationResult::Inserted, {}};
}

void CloudSavesConfiguration::remove(sql_fundamentals::DatabaseSession& session) const
{
    internals::deleteProductRows(session, "DELETE FROM CloudSavesConfiguration WHERE productId = ?;", productId_);
    // The schema's cascade acts only where foreign keys are enforced: the locations go explicitly.
    deleteLocations(session, productId_);
}

bool CloudSavesConfiguration::exists(sql_fundamentals::DatabaseSession& session) const
{
    return internals::hasProductRow(session, cloudSaveConfigurationTable, productId_);
}

bool operator==(const CloudSavesConfiguration& left, const CloudSavesConfiguration& right)
{
    // The same object is equal without a walk; otherwise the cheap fields are compared before the
    // sets.
    return &left == &right
           || (left.productId_ == right.productId_ && left.enabled_ == right.enabled_
               && left.locations_ == right.locations_);
}

std::string toString(const CloudSavesLocation& location)
{
    return fmt::format("Location: '{}', name: '{}', filtering on: '{}'", location.location, location.name,
                       location.regex.pattern().toStdString());
}

std::string toString(const CloudSavesConfiguration& configuration)
{
    std::vector<std::string> records;
    // The set's order makes the text the same for equal configurations, whatever the order of
    // insertion.
    for (const CloudSavesLocation& location : configuration.locations()) {
        records.push_back(toString(location));
    }
    return fmt::format("Cloud saves configuration for '{}': enabled={}, locations=({})", configuration.productId(),
                       configuration.enabled(), fundamentals::join(records, "; "));
}

} // namespace holvex::product_management

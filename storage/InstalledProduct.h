#pragma once
// An installed base product of the desktop client (tables InstalledProducts and
// InstalledBaseProducts, with its build, language, DLCs, latest imported build, settings and
// configuration), and the query of every installed base product.

#include "foundation/windows/Language.h"
#include "foundation/Optional.h"
#include "foundation/time/ScopeTimer.h"
#include "storage/ColumnReaders.h"
#include "storage/DatabaseStream.h"
#include "storage/Entity.h"
#include "storage/ProductConfiguration.h"
#include "storage/ProductSettings.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace holvex::product_management {

/// The build part of an installed product.
struct InstalledProductBuild {
    std::string productId;
    /// Empty when the stored build id is NULL.
    fundamentals::Optional<std::uint64_t> buildId;
    /// The newest build the desktop client imported for the product; empty when there is none.
    fundamentals::Optional<std::uint64_t> latestBuildId;
    /// Ids of the installed DLCs of the product, in text order.
    std::set<std::string> dlcs;
    fundamentals::language::QuvLanguage language = fundamentals::language::QuvLanguage::None;
    fundamentals::Optional<std::string> branch;

    friend bool operator==(const InstalledProductBuild& left, const InstalledProductBuild& right);
    friend bool operator!=(const InstalledProductBuild& left, const InstalledProductBuild& right)
    {
        return !(left == right);
    }
};

/// "productId '<id>' (language '<English name or Unknown>' buildId '<id or 0>' latestBuildId
/// '<id or 0>' branch '<branch or (none)>' dlcs '<ids joined by a blank>')".
std::string toString(const InstalledProductBuild& build);

struct InstalledProductRecords;

class InstalledProduct : public sql_fundamentals::Entity {
public:
    using InstallationDate = sql_fundamentals::SecondsTimePoint;

    static constexpr std::uint8_t latestGeneration = 2;

    /// Throws the TracedError of check for fields that break it.
    InstalledProduct(InstalledProductBuild build, ProductSettings settings, ProductConfiguration configuration,
                     std::int64_t installationId, std::uint8_t generation, std::string installationPath,
                     fundamentals::Optional<InstallationDate> installationDate);
    /// The product id with defaults (no build, language None, default settings of the release key
    /// ("quv", id) and default configuration, installation id 0, generation 0, no path): the form to
    /// retrieve.
    explicit InstalledProduct(const std::string& productId);

    /// The query of every installed base product (built once).
    static const std::string& allEntriesText();
    /// The query of every installed DLC with its base product.
    static const std::string& allInstalledDlcsText();
    /// Every installed base product, in the order of the all-entries query, to onProduct: the
    /// query's rows and each table that holds a part of the products (installed DLCs, settings,
    /// configurations and their parts) are read in one pass each, their values by column, and only
    /// the rows of the products read are kept. Whatever fails to read, or a row that breaks the
    /// construction checks, fails the whole walk.
    /// Only the first `wholeBound` products (in the query's order) are read whole: the id of each
    /// product past them goes to onIdPastBound instead, once for each of its rows, and nothing more
    /// of it is read or checked. What a walk holds stays bounded however many rows the tables have.
    static void readAll(sql_fundamentals::DatabaseSession& session,
                        const std::function<void(InstalledProduct&&)>& onProduct,
                        std::size_t wholeBound = std::numeric_limits<std::size_t>::max(),
                        const std::function<void(std::string&&)>& onIdPastBound = {});
    /// The same walk, each product as its record (checked as its entity would be) into `records`
    /// (replacing what they held), and a product that the query answers more than once recorded
    /// once, at its first row.
    static void readAll(sql_fundamentals::DatabaseSession& session, InstalledProductRecords& records,
                        std::size_t wholeBound = std::numeric_limits<std::size_t>::max(),
                        const std::function<void(std::string&&)>& onIdPastBound = {});
    /// The construction checks, in this order: TracedError for a generation above 2, an empty
    /// installation path, and settings or a configuration of another product id than the build's.
    static void check(const std::string& productId, std::uint8_t generation, const std::string& installationPath,
                      const std::string& settingsProductId, const std::string& configurationProductId);

    /// Loads everything stored for the product id; MissingEntity when it is not an installed base
    /// product.
    sql_fundamentals::EntityOperationResult retrieve(sql_fundamentals::DatabaseSession& session) override;
    /// Records the installation with its DLCs, latest build id, configuration and settings. A new
    /// installation gets a new random installation id, which this object then holds.
    sql_fundamentals::EntityOperationResult store(sql_fundamentals::DatabaseSession& session) const override;
    /// Deletes the installation: its base-product row, latest build id, and the installed-product
    /// rows of the product and of its DLCs. Throws TracedError when there was nothing to delete.
    void remove(sql_fundamentals::DatabaseSession& session) const override;
    bool exists(sql_fundamentals::DatabaseSession& session) const override;
    /// Announces change 18 for the release key ("quv", product id).
    void notifyChanged() const override;

    const InstalledProductBuild& build() const noexcept { return build_; }
    const std::string& productId() const noexcept { return build_.productId; }
    const ProductSettings& settings() const noexcept { return settings_; }
    const ProductConfiguration& configuration() const noexcept { return configuration_; }
    std::int64_t installationId() const noexcept { return installationId_; }
    std::uint8_t generation() const noexcept { return generation_; }
    const std::string& installationPath() const noexcept { return installationPath_; }
    const fundamentals::Optional<InstallationDate>& installationDate() const noexcept { return installationDate_; }

    friend bool operator==(const InstalledProduct& left, const InstalledProduct& right);
    friend bool operator!=(const InstalledProduct& left, const InstalledProduct& right) { return !(left == right); }

private:
    sql_fundamentals::EntityOperationResult insertBaseProduct(sql_fundamentals::DatabaseSession& session) const;
    sql_fundamentals::EntityOperationResult updateBaseProduct(sql_fundamentals::DatabaseSession& session) const;

    InstalledProductBuild build_;
    ProductSettings settings_;
    ProductConfiguration configuration_;
    // Set by a store that inserts the installation; the store is const for the Entity interface.
    mutable std::int64_t installationId_;
    std::uint8_t generation_;
    std::string installationPath_;
    fundamentals::Optional<InstallationDate> installationDate_;
};

/// What the client's other tables hold of an installed base product.
struct InstalledProductParts {
    std::set<std::string> dlcs;
    ProductSettings settings;
    ProductConfiguration configuration;
};

/// An installed base product in the form that holds many of them: its row of the all-entries query
/// as plain values, and its parts only where the other tables hold any (a product without has no
/// DLC, and the default settings and configuration of its id). Most products have none, so a record
/// takes a fraction of the room of the entity. A walk's records (InstalledProduct::readAll) have
/// passed the checks that making their entity runs.
struct InstalledProductRecord {
    /// The entity. Throws the construction errors of InstalledProduct for fields that break its checks.
    InstalledProduct product() const;

    std::string productId;
    std::uint8_t generation = 0;
    fundamentals::language::QuvLanguage language = fundamentals::language::QuvLanguage::None;
    std::string installationPath;
    std::int64_t installationId = 0;
    fundamentals::Optional<std::uint64_t> buildId;
    fundamentals::Optional<std::string> branch;
    fundamentals::Optional<std::uint64_t> latestBuildId;
    fundamentals::Optional<InstalledProduct::InstallationDate> installationDate;
    /// Empty when the other tables hold nothing of the product.
    std::shared_ptr<const InstalledProductParts> parts;
};

/// Installed base products as records, each product once, in the all-entries query's order, with
/// the places of the records in the order of their products' numbers (as the client's tables key
/// them), which the walk sorts them by anyway.
struct InstalledProductRecords {
    /// The record whose product id is the text; null when there is none. A product id that is an
    /// integer's decimal text is found through the numbers, any other by a look at every record.
    const InstalledProductRecord* find(const std::string& productId) const;

    std::vector<InstalledProductRecord> records;
    /// (the product's number, the place of its record), in number order, each number once.
    std::vector<std::pair<std::int64_t, std::size_t>> byNumber;
};

/// "Product Build: <build> at '<path>' with settings <settings> with <configuration> and its
/// installation is identified by <id, unsigned> for content generation <generation>".
std::string toString(const InstalledProduct& product);
std::ostream& operator<<(std::ostream& stream, const InstalledProduct& product);

/// The ids of the installed DLCs whose parent is the product.
std::set<std::string> installedDlcIds(sql_fundamentals::DatabaseSession& session, const std::string& productId);

} // namespace holvex::product_management

namespace holvex::sql_fundamentals {

/// Every entity that the entity type's all-entries query returns, in the query's order, to
/// onEntry(EntityType&&) (or into another form that the type's readAll takes), as the type's
/// readAll(session, onEntry, bounds...) reads them; timed.
template <typename EntityType, typename OnEntry, typename... Bounds>
void allEntries(DatabaseSession& session, OnEntry&& onEntry, Bounds&&... bounds)
{
    const fundamentals::ScopeTimer timer("allEntries (" + typeName(typeid(EntityType)) + ")");
    EntityType::readAll(session, std::forward<OnEntry>(onEntry), std::forward<Bounds>(bounds)...);
}

/// Every entity that the entity type's all-entries query returns, in the query's order.
template <typename EntityType>
std::vector<EntityType> allEntries(DatabaseSession& session)
{
    std::vector<EntityType> entries;
    allEntries<EntityType>(session, [&entries](EntityType&& entry) { entries.push_back(std::move(entry)); });
    return entries;
}

} // namespace holvex::sql_fundamentals

template <>
struct fmt::formatter<holvex::product_management::InstalledProductBuild> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::product_management::InstalledProductBuild& build, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::product_management::toString(build), context);
    }
};

template <>
struct fmt::formatter<holvex::product_management::InstalledProduct> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::product_management::InstalledProduct& product, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::product_management::toString(product), context);
    }
};

#pragma once
// A product's cloud-save setup in the desktop client's database: the switch
// (CloudSavesConfiguration) and the synchronised save locations with their filters
// (CloudSavesLocations).

#include "storage/Entity.h"

#include <QRegularExpression>

#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>

namespace holvex::sql_fundamentals {
class PreparedQuery;
}

namespace holvex::product_management {

/// One synchronised save location.
struct CloudSavesLocation {
    std::string name;
    /// The key of the record within its set.
    std::string location;
    /// The filter of the save files, case-insensitive.
    QRegularExpression regex;

    friend bool operator==(const CloudSavesLocation& left, const CloudSavesLocation& right)
    {
        return left.name == right.name && left.location == right.location && left.regex == right.regex;
    }
    friend bool operator!=(const CloudSavesLocation& left, const CloudSavesLocation& right) { return !(left == right); }
};

/// A record for a location, name and filter text (built with the case-insensitive option).
CloudSavesLocation makeCloudSavesLocation(std::string name, std::string location, const std::string& filter);

/// Byte-wise order of the locations.
struct LocationCompare {
    bool operator()(const CloudSavesLocation& left, const CloudSavesLocation& right) const
    {
        return left.location < right.location;
    }
};

using CloudSavesLocationSet = std::set<CloudSavesLocation, LocationCompare>;

/// The save locations of one product (table CloudSavesLocations).
class CloudSavesLocations : public sql_fundamentals::Entity, public CloudSavesLocationSet {
public:
    /// Throws TracedError "Cloud saves locations' product ID may not be empty".
    explicit CloudSavesLocations(std::string productId, CloudSavesLocationSet locations = {});

    /// Every row of the table, its columns: productId, location, name, regex.
    static const std::string& allRowsText();
    /// The location of a row of allRowsText.
    static CloudSavesLocation locationOf(const sql_fundamentals::PreparedQuery& row);

    /// MissingEntity when the product has no location row.
    sql_fundamentals::EntityOperationResult retrieve(sql_fundamentals::DatabaseSession& session) override;
    /// Writes every record (inserted or updated) and deletes the stored locations that are not in
    /// the set.
    sql_fundamentals::EntityOperationResult store(sql_fundamentals::DatabaseSession& session) const override;
    /// Deletes every location of the product; no row is no error.
    void remove(sql_fundamentals::DatabaseSession& session) const override;
    bool exists(sql_fundamentals::DatabaseSession& session) const override;

    const std::string& productId() const noexcept { return productId_; }

    friend bool operator==(const CloudSavesLocations& left, const CloudSavesLocations& right);
    friend bool operator!=(const CloudSavesLocations& left, const CloudSavesLocations& right)
    {
        return !(left == right);
    }

private:
    std::string productId_;
};

/// Whether cloud saves are on for a product, with its locations (table CloudSavesConfiguration).
class CloudSavesConfiguration : public sql_fundamentals::Entity {
public:
    /// The locations get this product id. Throws TracedError "Cloud saves configuration's product
    /// ID may not be empty".
    explicit CloudSavesConfiguration(std::string productId, CloudSavesLocationSet locations = {},
                                     bool enabled = false);

    /// Every row of the table, its columns: productId, enabled.
    static const std::string& allRowsText();
    /// The switch of a row of allRowsText.
    static bool enabledOf(const sql_fundamentals::PreparedQuery& row);

    /// Loads the switch and the locations (an empty set when there are none).
    sql_fundamentals::EntityOperationResult retrieve(sql_fundamentals::DatabaseSession& session) override;
    /// Writes the switch, then the locations; an empty set deletes the stored locations.
    sql_fundamentals::EntityOperationResult store(sql_fundamentals::DatabaseSession& session) const override;
    /// Deletes the switch and the product's locations; no row is no error.
    void remove(sql_fundamentals::DatabaseSession& session) const override;
    bool exists(sql_fundamentals::DatabaseSession& session) const override;

    const std::string& productId() const noexcept { return productId_; }
    const CloudSavesLocations& locations() const noexcept { return locations_; }
    bool enabled() const noexcept { return enabled_; }

    friend bool operator==(const CloudSavesConfiguration& left, const CloudSavesConfiguration& right);
    friend bool operator!=(const CloudSavesConfiguration& left, const CloudSavesConfiguration& right)
    {
        return !(left == right);
    }

private:
    std::string productId_;
    CloudSavesLocations locations_;
    bool enabled_;
};

/// "Location: '<location>', name: '<name>', filtering on: '<pattern>'".
std::string toString(const CloudSavesLocation& location);
/// "Cloud saves configuration for '<id>': enabled=<bool>, locations=(<records joined by "; ">)".
std::string toString(const CloudSavesConfiguration& configuration);

} // namespace holvex::product_management

template <>
struct fmt::formatter<holvex::product_management::CloudSavesLocation> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::product_management::CloudSavesLocation& location, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::product_management::toString(location), context);
    }
};

template <>
struct fmt::formatter<holvex::product_management::CloudSavesConfiguration> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::product_management::CloudSavesConfiguration& configuration,
                FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::product_management::toString(configuration),
                                                        context);
    }
};

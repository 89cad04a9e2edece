#pragma once
// A product's configuration in the desktop client's database (table ProductConfiguration): when it
// was created, with its optional cloud-save, overlay and installation parts.

#include "foundation/Optional.h"
#include "storage/CloudSaveConfiguration.h"
#include "storage/ColumnReaders.h"
#include "storage/Entity.h"
#include "storage/InstallationConfiguration.h"
#include "storage/OverlayConfiguration.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace holvex::sql_fundamentals {
class PreparedQuery;
}

namespace holvex::product_management {

class ProductConfiguration : public sql_fundamentals::Entity {
public:
    /// Throws TracedError for an empty product id (checkProductId) and for a part of another product
    /// ("Product configuration product ID mismatch: '<id>' != '<part's id>' (cloud saves|overlay|installation)").
    explicit ProductConfiguration(std::string productId, fundamentals::Optional<CloudSavesConfiguration> cloudSaves = {},
                                  fundamentals::Optional<OverlayConfiguration> overlay = {},
                                  fundamentals::Optional<InstallationConfiguration> installation = {},
                                  sql_fundamentals::SystemTimePoint createdAt = {});

    /// The constructor's check of the product id alone: TracedError "Product configuration's product
    /// ID may not be empty" for an empty one.
    static void checkProductId(const std::string& productId);

    /// Every row of the table, its columns: productId, createdAt (seconds since 1970).
    static const std::string& allRowsText();
    /// The createdAt of a row of allRowsText.
    static sql_fundamentals::SystemTimePoint createdAtOf(const sql_fundamentals::PreparedQuery& row);

    /// Loads createdAt and the parts that exist; a part without a row becomes absent.
    sql_fundamentals::EntityOperationResult retrieve(sql_fundamentals::DatabaseSession& session) override;
    /// Writes createdAt and then the parts: a present part is stored, an absent one deleted.
    /// Nothing is written when the stored configuration and its createdAt are equal to this one.
    sql_fundamentals::EntityOperationResult store(sql_fundamentals::DatabaseSession& session) const override;
    /// Deletes the configuration with its parts; no row is no error.
    void remove(sql_fundamentals::DatabaseSession& session) const override;
    bool exists(sql_fundamentals::DatabaseSession& session) const override;
    /// The query of exists, its one parameter the product id's number.
    static const std::string& existsText();

    const std::string& productId() const noexcept { return productId_; }
    const fundamentals::Optional<CloudSavesConfiguration>& cloudSaves() const noexcept { return cloudSaves_; }
    const fundamentals::Optional<OverlayConfiguration>& overlay() const noexcept { return overlay_; }
    const fundamentals::Optional<InstallationConfiguration>& installation() const noexcept { return installation_; }
    sql_fundamentals::SystemTimePoint createdAt() const noexcept { return createdAt_; }

    /// createdAt is not compared.
    friend bool operator==(const ProductConfiguration& left, const ProductConfiguration& right);
    friend bool operator!=(const ProductConfiguration& left, const ProductConfiguration& right)
    {
        return !(left == right);
    }

private:
    std::string productId_;
    fundamentals::Optional<CloudSavesConfiguration> cloudSaves_;
    fundamentals::Optional<OverlayConfiguration> overlay_;
    fundamentals::Optional<InstallationConfiguration> installation_;
    sql_fundamentals::SystemTimePoint createdAt_;
};

/// "Configuration Stored At: <local createdAt, %F %T> for '<id>' <cloud saves> <overlay>"; an
/// absent part is written "<NULL>"; the installation part is not written.
std::string toString(const ProductConfiguration& configuration);

} // namespace holvex::product_management

template <>
struct fmt::formatter<holvex::product_management::ProductConfiguration> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::product_management::ProductConfiguration& configuration, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::product_management::toString(configuration),
                                                        context);
    }
};

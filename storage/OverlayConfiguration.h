#pragma once
// Whether a product supports the overlay and how it is injected (table OverlayConfiguration).

#include "storage/Entity.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace holvex::sql_fundamentals {
class PreparedQuery;
}

namespace holvex::product_management {

class OverlayConfiguration : public sql_fundamentals::Entity {
public:
    /// Throws TracedError "Overlay configuration's product ID may not be empty".
    explicit OverlayConfiguration(std::string productId, bool isSupported = false,
                                  std::string injectionMethod = "default");

    /// Every row of the table, its columns: productId, isSupported, injectionMethod.
    static const std::string& allRowsText();
    /// The configuration of a row of allRowsText, of the product given.
    static OverlayConfiguration fromRow(const sql_fundamentals::PreparedQuery& row, std::string productId);

    sql_fundamentals::EntityOperationResult retrieve(sql_fundamentals::DatabaseSession& session) override;
    sql_fundamentals::EntityOperationResult store(sql_fundamentals::DatabaseSession& session) const override;
    /// No row is no error.
    void remove(sql_fundamentals::DatabaseSession& session) const override;
    bool exists(sql_fundamentals::DatabaseSession& session) const override;

    const std::string& productId() const noexcept { return productId_; }
    bool isSupported() const noexcept { return isSupported_; }
    const std::string& injectionMethod() const noexcept { return injectionMethod_; }

    friend bool operator==(const OverlayConfiguration& left, const OverlayConfiguration& right)
    {
        return left.productId_ == right.productId_ && left.isSupported_ == right.isSupported_
               && left.injectionMethod_ == right.injectionMethod_;
    }
    friend bool operator!=(const OverlayConfiguration& left, const OverlayConfiguration& right)
    {
        return !(left == right);
    }

private:
    std::string productId_;
    bool isSupported_;
    std::string injectionMethod_;
};

/// "Overlay supported=<bool> using method '<method>'".
std::string toString(const OverlayConfiguration& configuration);

} // namespace holvex::product_management

template <>
struct fmt::formatter<holvex::product_management::OverlayConfiguration> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::product_management::OverlayConfiguration& configuration, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::product_management::toString(configuration),
                                                        context);
    }
};

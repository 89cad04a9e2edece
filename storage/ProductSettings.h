#pragma once
// A game's user settings in the desktop client's database (table ProductSettings, one row per
// release key): selected build and branch, and the switches the user set for the game.

#include "foundation/GameReleaseKey.h"
#include "foundation/Optional.h"
#include "storage/Entity.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace holvex::sql_fundamentals {
class PreparedQuery;
}

namespace holvex::product_management {

class ProductSettings : public sql_fundamentals::Entity {
public:
    explicit ProductSettings(fundamentals::GameReleaseKey key, bool autoUpdate = true, bool cloudStorage = true,
                             bool overlay = true, bool desktopShortcut = false, bool customLaunchParameters = false,
                             fundamentals::Optional<std::uint64_t> selectedBuildId = {},
                             fundamentals::Optional<std::string> branch = {},
                             fundamentals::Optional<std::string> branchPassword = {},
                             fundamentals::Optional<bool> areModsEnabled = {});

    ProductSettings(const ProductSettings&) = default;
    ProductSettings& operator=(const ProductSettings&) = default;
    /// Takes every member; the source's optionals become absent.
    ProductSettings(ProductSettings&& other) = default;
    /// Takes every member but the key; the key only when this key is the empty key.
    ProductSettings& operator=(ProductSettings&& other) noexcept;

    /// Every row of the table, its columns: gameReleaseKey, selectedBuildId, branch, password,
    /// autoUpdate, cloudStorage, overlay, desktopShortcut, customLaunchParameters, areModsEnabled.
    static const std::string& allRowsText();
    /// Takes the values of a row of allRowsText (its key aside). A NULL branch or password leaves
    /// the member as it was.
    void readRow(const sql_fundamentals::PreparedQuery& row);

    /// Loads the row of the key. A NULL branch or password leaves the member as it was.
    sql_fundamentals::EntityOperationResult retrieve(sql_fundamentals::DatabaseSession& session) override;
    /// Stores the key's release key row, then writes the named columns of the settings row
    /// (inserted, or updated in place so that columns this entity does not hold keep their values).
    sql_fundamentals::EntityOperationResult store(sql_fundamentals::DatabaseSession& session) const override;
    /// Throws GeneralDatabaseError when there was no row.
    void remove(sql_fundamentals::DatabaseSession& session) const override;
    bool exists(sql_fundamentals::DatabaseSession& session) const override;
    /// The query of exists, its one parameter the release key's text.
    static const std::string& existsText();
    /// Announces change 17 for the key.
    void notifyChanged() const override;

    const fundamentals::GameReleaseKey& key() const noexcept { return key_; }
    bool autoUpdate() const noexcept { return autoUpdate_; }
    bool cloudStorage() const noexcept { return cloudStorage_; }
    bool overlay() const noexcept { return overlay_; }
    bool desktopShortcut() const noexcept { return desktopShortcut_; }
    bool customLaunchParameters() const noexcept { return customLaunchParameters_; }
    const fundamentals::Optional<std::uint64_t>& selectedBuildId() const noexcept { return selectedBuildId_; }
    const fundamentals::Optional<std::string>& branch() const noexcept { return branch_; }
    const fundamentals::Optional<std::string>& branchPassword() const noexcept { return branchPassword_; }
    const fundamentals::Optional<bool>& areModsEnabled() const noexcept { return areModsEnabled_; }

    friend bool operator==(const ProductSettings& left, const ProductSettings& right);
    friend bool operator!=(const ProductSettings& left, const ProductSettings& right) { return !(left == right); }

private:
    bool autoUpdate_;
    bool cloudStorage_;
    bool overlay_;
    bool desktopShortcut_;
    bool customLaunchParameters_;
    fundamentals::Optional<std::uint64_t> selectedBuildId_;
    fundamentals::Optional<std::string> branch_;
    fundamentals::Optional<std::string> branchPassword_;
    fundamentals::Optional<bool> areModsEnabled_;
    fundamentals::GameReleaseKey key_;
};

/// The key's platform is "unknown" or its product id is empty.
bool isEmptyReleaseKey(const fundamentals::GameReleaseKey& key);

/// "key: ...; selectedBuildId: ...; ..."; a branch password is written abbreviated, never in full.
std::string toString(const ProductSettings& settings);

} // namespace holvex::product_management

template <>
struct fmt::formatter<holvex::product_management::ProductSettings> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const holvex::product_management::ProductSettings& settings, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(holvex::product_management::toString(settings), context);
    }
};

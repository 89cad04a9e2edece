#pragma once
// Whether a product's DLCs are installed together with the base game, with a choice per DLC
// (tables InstallationConfiguration and DlcInstallationConfiguration).

#include "foundation/Optional.h"
#include "storage/Entity.h"

#include <map>
#include <string>

namespace holvex::sql_fundamentals {
class PreparedQuery;
}

namespace holvex::product_management {

class InstallationConfiguration : public sql_fundamentals::Entity {
public:
    /// DLC product id to its installWithBaseGame choice (empty: no choice recorded).
    using DlcChoices = std::map<std::string, fundamentals::Optional<bool>>;

    /// An empty flag means true. Throws TracedError "Installation configuration's product ID may
    /// not be empty".
    explicit InstallationConfiguration(std::string productId,
                                       fundamentals::Optional<bool> installDlcsWithBaseGame = {},
                                       DlcChoices dlcChoices = {});

    /// Every row of the table, its columns: productId, installDlcsWithBaseGame.
    static const std::string& allRowsText();
    /// Every DLC choice, its columns: baseId, dlcId, installWithBaseGame.
    static const std::string& allChoicesText();
    /// The flag of a row of allRowsText.
    static bool installDlcsWithBaseGameOf(const sql_fundamentals::PreparedQuery& row);
    /// The DLC's id and its choice, of a row of allChoicesText.
    static DlcChoices::value_type choiceOf(const sql_fundamentals::PreparedQuery& row);

    sql_fundamentals::EntityOperationResult retrieve(sql_fundamentals::DatabaseSession& session) override;
    /// Writes the flag and every DLC choice, and deletes the stored choices of DLCs that are gone.
    sql_fundamentals::EntityOperationResult store(sql_fundamentals::DatabaseSession& session) const override;
    /// Deletes the flag and the product's DLC choices; no row is no error.
    void remove(sql_fundamentals::DatabaseSession& session) const override;
    bool exists(sql_fundamentals::DatabaseSession& session) const override;

    const std::string& productId() const noexcept { return productId_; }
    bool installDlcsWithBaseGame() const noexcept { return installDlcsWithBaseGame_; }
    const DlcChoices& dlcChoices() const noexcept { return dlcChoices_; }

    friend bool operator==(const InstallationConfiguration& left, const InstallationConfiguration& right);
    friend bool operator!=(const InstallationConfiguration& left, const InstallationConfiguration& right)
    {
        return !(left == right);
    }

private:
    std::string productId_;
    bool installDlcsWithBaseGame_;
    DlcChoices dlcChoices_;
};

} // namespace holvex::product_management

#include "storage/InstallationConfiguration.h"

#include "storage/ColumnReaders.h"
#include "storage/DatabaseStream.h"
#include "storage/ProductConfigurationSupport.h"

#include <Poco/Data/RecordSet.h>

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace holvex::product_management {

using Poco::Data::Keywords::bind;
using Poco::Data::Keywords::now;
using sql_fundamentals::DatabaseOperationResult;
using sql_fundamentals::EntityOperationResult;
using sql_fundamentals::productIdValue;

namespace {
constexpr std::string_view installationTable = "InstallationConfiguration";
}

InstallationConfiguration::InstallationConfiguration(std::string productId,
                                                     fundamentals::Optional<bool> installDlcsWithBaseGame,
                                                     DlcChoices dlcChoices)
    : productId_(std::move(productId)),
      installDlcsWithBaseGame_(installDlcsWithBaseGame.hasValue() ? installDlcsWithBaseGame.value() : true),
      dlcChoices_(std::move(dlcChoices))
{
    if (productId_.empty()) {
        throw error_handling::TracedError("Installation configuration's product ID may not be empty");
    }
}

EntityOperationResult InstallationConfiguration::retrieve(sql_fundamentals::DatabaseSession& session)
{
    if (productId_.empty()) {
        return {DatabaseOperationResult::InvalidData,
                "Installation configuration's product ID cannot be empty while retrieving"};
    }
    Poco::Data::RecordSet records = internals::selectProductRows(
        session, "SELECT installDlcsWithBaseGame FROM InstallationConfiguration WHERE productId = ?;", productId_);
    if (records.rowCount() == 0) {
        return {DatabaseOperationResult::MissingEntity,
                fmt::format("InstallationConfiguration for product '{}' is missing", productId_)};
    }
    Poco::Data::RecordSet dlcRecords = internals::selectProductRows(
        session, "SELECT dlcId, installWithBaseGame FROM DlcInstallationConfiguration WHERE baseId = ?;", productId_);
    DlcChoices choices;
    for (std::size_t index = 0; index < dlcRecords.rowCount(); ++index) {
        const Poco::Data::Row& row = dlcRecords.row(index);
        auto choice = sql_fundamentals::readNullableBool(row, "installWithBaseGame");
        choices.emplace(sql_fundamentals::productIdText(sql_fundamentals::readInt64(row, "dlcId")), std::move(choice));
    }
    dlcChoices_ = std::move(choices);
    installDlcsWithBaseGame_ = sql_fundamentals::readBool(records.row(0), "installDlcsWithBaseGame");
    return {DatabaseOperationResult::Retrieved, {}};
}

EntityOperationResult InstallationConfiguration::store(sql_fundamentals::DatabaseSession& session) const
{
    if (productId_.empty()) {
        return {DatabaseOperationResult::InvalidData,
                "Installation configuration's product ID cannot be empty while storing"};
    }
    const bool existed = internals::hasProductRow(session, installationTable, productId_);
    std::vector<std::uint64_t> removed;
    if (existed) {
        const auto stored = internals::loadStored<InstallationConfiguration>(session, productId_);
        if (stored == *this) {
            return {DatabaseOperationResult::AlreadyUpToDate, {}};
        }
        for (const auto& choice : stored.dlcChoices_) {
            if (dlcChoices_.count(choice.first) == 0) {
                removed.push_back(productIdValue(choice.first));
            }
        }
    }
    internals::ensureProductRow(session, productId_);
    for (const auto& choice : dlcChoices_) {
        internals::ensureProductRow(session, choice.first);
    }
    sql_fundamentals::WriteStatement upsert(session);
    upsert << "INSERT INTO InstallationConfiguration(productId, installDlcsWithBaseGame) VALUES (?, ?) "
              "ON CONFLICT(productId) DO UPDATE SET installDlcsWithBaseGame = excluded.installDlcsWithBaseGame;",
        bind(productIdValue(productId_)), bind(installDlcsWithBaseGame_), now;
    // Three variables a choice: a product with many DLCs takes several statements.
    internals::insertInBatches(session,
                               "INSERT INTO DlcInstallationConfiguration(baseId, dlcId, installWithBaseGame) "
                               "VALUES ({}) ON CONFLICT(dlcId) DO UPDATE "
                               "SET installWithBaseGame = excluded.installWithBaseGame;",
                               "?, ?, ?", 3, dlcChoices_, [this](auto& insert, const auto& choice) {
                                   insert, bind(productIdValue(productId_)), bind(productIdValue(choice.first)),
                                       bind(sql_fundamentals::nullableValue(choice.second));
                               });
    internals::deleteListedRows(session, "DELETE FROM DlcInstallationConfiguration WHERE baseId = ? AND dlcId IN ({})",
                                productId_, removed);
    return {existed ? DatabaseOperationResult::Updated : DatabaseOperationResult::Inserted, {}};
}

void InstallationConfiguration::remove(sql_fundamentals::DatabaseSession& session) const
{
    internals::deleteProductRows(session, "DELETE FROM InstallationConfiguration WHERE productId = ?;", productId_);
    // The schema's cascade acts only where foreign keys are enforced: the DLC choices go explicitly.
    internals::deleteProductRows(session, "DELETE FROM DlcInstallationConfiguration WHERE baseId = ?;", productId_);
}

bool InstallationConfiguration::exists(sql_fundamentals::DatabaseSession& session) const
{
    return internals::hasProductRow(session, installationTable, productId_);
}

bool operator==(const InstallationConfiguration& left, const InstallationConfiguration& right)
{
    return &left == &right
           || (left.productId_ == right.productId_ && left.installDlcsWithBaseGame_ == right.installDlcsWithBaseGame_
               && left.dlcChoices_ == right.dlcChoices_);
}

} // namespace holvex::product_management

#include "storage/InstallationConfiguration.h"

#include "storage/ColumnReaders.h"
#include "storage/DatabaseStream.h"
#include "storage/ProductConfigurationSupport.h"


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

const std::string& InstallationConfiguration::allRowsText()
{
    static const std::string text = "SELECT productId, installDlcsWithBaseGame FROM InstallationConfiguration";
    return text;
}

const std::string& InstallationConfiguration::allChoicesText()
{
    static const std::string text = "SELECT baseId, dlcId, installWithBaseGame FROM DlcInstallationConfiguration";
    return text;
}

bool InstallationConfiguration::installDlcsWithBaseGameOf(const sql_fundamentals::PreparedQuery& row)
{
    return sql_fundamentals::readBool(row, 1, "installDlcsWithBaseGame");
}

InstallationConfiguration::DlcChoices::value_type
InstallationConfiguration::choiceOf(const sql_fundamentals::PreparedQuery& row)
{
    auto choice = sql_fundamentals::readNullableBool(row, 2, "installWithBaseGame");
    return {sql_fundamentals::productIdText(sql_fundamentals::readInt64(row, 1, "dlcId")), std::move(choice)};
}

EntityOperationResult InstallationConfiguration::retrieve(sql_fundamentals::DatabaseSession& session)
{
    if (productId_.empty()) {
        return {DatabaseOperationResult::InvalidData,
                "Installation configuration's product ID cannot be empty while retrieving"};
    }
    const fundamentals::Optional<bool> installDlcsWithBaseGame = internals::readFirstProductRow(
        session, allRowsText(), productId_, &InstallationConfiguration::installDlcsWithBaseGameOf);
    if (!installDlcsWithBaseGame.hasValue()) {
        return internals::missingEntity("InstallationConfiguration", productId_);
    }
    DlcChoices choices;
    internals::forEachProductRow(session, internals::ofOneProduct(allChoicesText(), "baseId"), productId_,
                                 [&](const sql_fundamentals::PreparedQuery& row) { choices.insert(choiceOf(row)); });
    dlcChoices_ = std::move(choices);
    installDlcsWithBaseGame_ = installDlcsWithBaseGame.value();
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

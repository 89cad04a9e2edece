// The walk that reads every installed base product with its settings and configuration, one pass
// over each table.

#include "storage/InstalledProduct.h"
#include "storage/InstalledProductInternal.h"

#include "storage/PreparedQuery.h"
#include "storage/ProductConfigurationSupport.h"
#include "storage/TypedQueues.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace holvex::product_management {

using internals::BaseRow;
using internals::Languages;

namespace {

/// What a walk gathers of one installed base product, table by table, before it becomes one.
struct Gathered {
    Gathered(BaseRow row) : base(std::move(row)), settings(fundamentals::GameReleaseKey(fundamentals::QuvPlatform, base.productId)) {}

    BaseRow base;
    std::set<std::string> dlcs;
    ProductSettings settings;
    /// Set when the product has a configuration; its parts are read only then.
    fundamentals::Optional<sql_fundamentals::SystemTimePoint> configuredAt;
    fundamentals::Optional<bool> cloudSavesEnabled;
    CloudSavesLocationSet cloudSavesLocations;
    fundamentals::Optional<OverlayConfiguration> overlay;
    fundamentals::Optional<bool> installDlcsWithBaseGame;
    InstallationConfiguration::DlcChoices dlcChoices;
};

/// Every installed base product in the order of the all-entries query, gathered in one pass over
/// each table that holds a part of them, each pass reading only the rows of those products.
class Walk {
public:
    Walk(sql_fundamentals::DatabaseSession& session, std::size_t wholeBound,
         const std::function<void(std::string&&)>& onIdPastBound)
        : session_(session), wholeBound_(wholeBound), onIdPastBound_(onIdPastBound)
    {
    }

    template <typename OnProduct>
    void run(OnProduct&& onProduct)
    {
        readBaseRows();
        readDlcs();
        readSettings();
        readConfigurations();
        copyPartsToRepeatedRows();
        byNumber_.clear();
        // Each gathered record goes as its product is made: the memory of the one is taken again by
        // the other, and the walk never holds both for every product.
        while (!products_.empty()) {
            onProduct(assemble(std::move(products_.front())));
            products_.pop_front();
        }
    }

private:
    /// The product of a row whose first column is a product id, when it is one of the walk's.
    Gathered* productOf(const sql_fundamentals::PreparedQuery& row, int column = 0)
    {
        const auto found = byNumber_.find(row.int64At(column));
        return found != byNumber_.end() ? &products_[found->second] : nullptr;
    }

    /// The product's configuration, when it has one.
    Gathered* configuredProductOf(const sql_fundamentals::PreparedQuery& row)
    {
        Gathered* product = productOf(row);
        return product != nullptr && product->configuredAt.hasValue() ? product : nullptr;
    }

    template <typename OnRow>
    void forEachRow(const std::string& text, OnRow&& onRow)
    {
        sql_fundamentals::PreparedQuery query(session_, text);
        query.runAll(std::forward<OnRow>(onRow));
    }

    void readBaseRows()
    {
        forEachRow(InstalledProduct::allEntriesText(), [&](const sql_fundamentals::PreparedQuery& row) {
            const std::int64_t number = row.int64At(0);
            const auto first = byNumber_.find(number);
            if (first == byNumber_.end() && byNumber_.size() >= wholeBound_) {
                if (onIdPastBound_) {
                    onIdPastBound_(sql_fundamentals::readText(row, 0, "productId"));
                }
                return;
            }
            products_.emplace_back(BaseRow(row, sql_fundamentals::readText(row, 0, "productId"), languages_));
            if (first != byNumber_.end()) {
                // The same product twice (two language rows match it): the rows are one product.
                repeatedRows_.emplace_back(products_.size() - 1, first->second);
            } else {
                byNumber_.emplace(number, products_.size() - 1);
            }
        });
    }

    void readDlcs()
    {
        forEachRow(InstalledProduct::allInstalledDlcsText(), [&](const sql_fundamentals::PreparedQuery& row) {
            if (Gathered* base = productOf(row, 1)) {
                base->dlcs.insert(sql_fundamentals::productIdText(row.int64At(0)));
            }
        });
    }

    void readSettings()
    {
        // Made at the first row: a client that keeps no settings costs no key text per product.
        std::unordered_map<std::string, std::size_t> byKey;
        bool keysMade = false;
        forEachRow(ProductSettings::allRowsText(), [&](const sql_fundamentals::PreparedQuery& row) {
            if (!std::exchange(keysMade, true)) {
                byKey.reserve(byNumber_.size());
                for (const auto& [number, index] : byNumber_) {
                    byKey.emplace(products_[index].settings.key().toString(), index);
                }
            }
            const auto found = byKey.find(row.textAt(0));
            if (found != byKey.end()) {
                products_[found->second].settings.readRow(row);
                // A key is read once, as a question by the key answers its first row.
                byKey.erase(found);
            }
        });
    }

    /// The parts of a configuration are asked for only when a product of the walk has one, the
    /// locations and DLC choices only when one has cloud saves or an installation configuration:
    /// each question is a statement prepared on the client's schema.
    void readConfigurations()
    {
        bool anyConfigured = false;
        forEachRow(ProductConfiguration::allRowsText(), [&](const sql_fundamentals::PreparedQuery& row) {
            Gathered* product = productOf(row);
            if (product != nullptr && !product->configuredAt.hasValue()) {
                product->configuredAt = ProductConfiguration::createdAtOf(row);
                anyConfigured = true;
            }
        });
        if (!anyConfigured) {
            return;
        }
        bool anyCloudSaves = false;
        forEachRow(CloudSavesConfiguration::allRowsText(), [&](const sql_fundamentals::PreparedQuery& row) {
            Gathered* product = configuredProductOf(row);
            if (product != nullptr && !product->cloudSavesEnabled.hasValue()) {
                product->cloudSavesEnabled = CloudSavesConfiguration::enabledOf(row);
                anyCloudSaves = true;
            }
        });
        if (anyCloudSaves) {
            readCloudSavesLocations();
        }
        forEachRow(OverlayConfiguration::allRowsText(), [&](const sql_fundamentals::PreparedQuery& row) {
            Gathered* product = configuredProductOf(row);
            if (product != nullptr && !product->overlay.hasValue()) {
                product->overlay = OverlayConfiguration::fromRow(row, product->base.productId);
            }
        });
        bool anyInstallation = false;
        forEachRow(InstallationConfiguration::allRowsText(), [&](const sql_fundamentals::PreparedQuery& row) {
            Gathered* product = configuredProductOf(row);
            if (product != nullptr && !product->installDlcsWithBaseGame.hasValue()) {
                product->installDlcsWithBaseGame = InstallationConfiguration::installDlcsWithBaseGameOf(row);
                anyInstallation = true;
            }
        });
        if (anyInstallation) {
            readDlcChoices();
        }
    }

    void readCloudSavesLocations()
    {
        forEachRow(CloudSavesLocations::allRowsText(), [&](const sql_fundamentals::PreparedQuery& row) {
            Gathered* product = configuredProductOf(row);
            if (product != nullptr && product->cloudSavesEnabled.hasValue()) {
                product->cloudSavesLocations.insert(CloudSavesLocations::locationOf(row));
            }
        });
    }

    void readDlcChoices()
    {
        forEachRow(InstallationConfiguration::allChoicesText(), [&](const sql_fundamentals::PreparedQuery& row) {
            Gathered* product = configuredProductOf(row);
            if (product != nullptr && product->installDlcsWithBaseGame.hasValue()) {
                product->dlcChoices.insert(InstallationConfiguration::choiceOf(row));
            }
        });
    }

    /// A product that the query answered twice gets what was read for it at its first row.
    void copyPartsToRepeatedRows()
    {
        for (const auto& [repeated, first] : repeatedRows_) {
            Gathered& copy = products_[repeated];
            const Gathered& original = products_[first];
            copy.dlcs = original.dlcs;
            copy.settings = original.settings;
            copy.configuredAt = original.configuredAt;
            copy.cloudSavesEnabled = original.cloudSavesEnabled;
            copy.cloudSavesLocations = original.cloudSavesLocations;
            copy.overlay = original.overlay;
            copy.installDlcsWithBaseGame = original.installDlcsWithBaseGame;
            copy.dlcChoices = original.dlcChoices;
        }
    }

    static InstalledProduct assemble(Gathered&& product)
    {
        const std::string& id = product.base.productId;
        ProductConfiguration configuration(id);
        if (product.configuredAt.hasValue()) {
            fundamentals::Optional<CloudSavesConfiguration> cloudSaves;
            if (product.cloudSavesEnabled.hasValue()) {
                cloudSaves = CloudSavesConfiguration(id, std::move(product.cloudSavesLocations),
                                                     product.cloudSavesEnabled.value());
            }
            fundamentals::Optional<InstallationConfiguration> installation;
            if (product.installDlcsWithBaseGame.hasValue()) {
                installation = InstallationConfiguration(id, product.installDlcsWithBaseGame,
                                                         std::move(product.dlcChoices));
            }
            configuration = ProductConfiguration(id, std::move(cloudSaves), std::move(product.overlay),
                                                 std::move(installation), product.configuredAt.value());
        }
        const std::int64_t installationId = product.base.installationId;
        const std::uint8_t generation = product.base.generation;
        std::string installationPath = std::move(product.base.installationPath);
        fundamentals::Optional<InstalledProduct::InstallationDate> installationDate =
            std::move(product.base.installationDate);
        return InstalledProduct(product.base.build(std::move(product.dlcs)), std::move(product.settings),
                                std::move(configuration), installationId, generation, std::move(installationPath),
                                std::move(installationDate));
    }

    sql_fundamentals::DatabaseSession& session_;
    const std::size_t wholeBound_;
    const std::function<void(std::string&&)>& onIdPastBound_;
    Languages languages_;
    // A deque: the records stay where they were made as rows come, never copied to a larger array.
    std::deque<Gathered> products_;
    /// The product's number (as the tables key it) to its place in products_ (its first row's).
    std::unordered_map<std::int64_t, std::size_t> byNumber_;
    /// Rows of a product the query answered before, with the place of its first row.
    std::vector<std::pair<std::size_t, std::size_t>> repeatedRows_;
};

} // namespace

const std::string& InstalledProduct::allInstalledDlcsText()
{
    // The per-product question (installedDlcIds) scans the installed products each time (the client
    // keeps no index on parentId): a walk asks this once.
    static const std::string text = "SELECT ip.productId, p.parentId FROM InstalledProducts AS ip INNER JOIN Products "
                                    "AS p ON ip.productId = p.id WHERE p.parentId IS NOT NULL;";
    return text;
}

void InstalledProduct::readAll(sql_fundamentals::DatabaseSession& session,
                               const std::function<void(InstalledProduct&&)>& onProduct, std::size_t wholeBound,
                               const std::function<void(std::string&&)>& onIdPastBound)
{
    Walk(session, wholeBound, onIdPastBound).run(onProduct);
}

} // namespace holvex::product_management

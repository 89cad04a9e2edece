// The walk that reads every installed base product with its settings and configuration, one pass
// over each table.

#include "storage/InstalledProduct.h"
#include "storage/InstalledProductInternal.h"

#include "storage/PreparedQuery.h"
#include "storage/ProductConfigurationSupport.h"
#include "storage/TypedQueues.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace holvex::product_management {

using internals::Languages;

namespace {

static_assert(std::is_nothrow_move_constructible_v<InstalledProductRecord>,
              "a walk's records move, never copy, as their array grows");

/// What the tables other than the all-entries query's hold of one product, table by table, before
/// they become its parts. Made only for a product that one of those tables has a row of.
struct GatheredParts {
    std::set<std::string> dlcs;
    fundamentals::Optional<ProductSettings> settings;
    /// Set when the product has a configuration; its parts are read only then.
    fundamentals::Optional<sql_fundamentals::SystemTimePoint> configuredAt;
    fundamentals::Optional<bool> cloudSavesEnabled;
    CloudSavesLocationSet cloudSavesLocations;
    fundamentals::Optional<OverlayConfiguration> overlay;
    fundamentals::Optional<bool> installDlcsWithBaseGame;
    InstallationConfiguration::DlcChoices dlcChoices;
};

/// Every installed base product in the order of the all-entries query, as its record, gathered in
/// one pass over each table that holds a part of them, each pass reading only the rows of those
/// products.
class Walk {
public:
    Walk(sql_fundamentals::DatabaseSession& session, std::size_t wholeBound,
         const std::function<void(std::string&&)>& onIdPastBound)
        : session_(session), wholeBound_(wholeBound), onIdPastBound_(onIdPastBound)
    {
    }

    /// Reads every table, then gives each record its parts and checks it as its entity is checked,
    /// in the query's order. Whatever fails to read, or a record that fails its checks, fails the walk.
    void run()
    {
        readBaseRows();
        indexRows();
        readDlcs();
        readSettings();
        readConfigurations();
        copyPartsToRepeatedRows();
        for (std::size_t index = 0; index < records_.size(); ++index) {
            finish(index);
        }
    }

    /// The records, a row that repeats a product included (with the parts of its first row).
    std::vector<InstalledProductRecord>& records() noexcept { return records_; }

    /// Each product's record once, at its first row, with the records' places by product number.
    /// After run, a row that repeats a product has its first row's id: the checks refuse any other.
    void takeRecords(InstalledProductRecords& into)
    {
        if (!repeatedRows_.empty()) {
            dropRepeatedRows();
        }
        into.records = std::move(records_);
        into.byNumber = std::move(rowsByNumber_);
    }

private:
    /// The place of the first row of the product of a row whose column is a product id, when it is
    /// one of the walk's.
    const std::size_t* productOf(const sql_fundamentals::PreparedQuery& row, int column = 0) const
    {
        const std::int64_t number = row.int64At(column);
        const auto found =
            std::lower_bound(rowsByNumber_.begin(), rowsByNumber_.end(), std::make_pair(number, std::size_t{0}));
        return found != rowsByNumber_.end() && found->first == number ? &found->second : nullptr;
    }

    /// The gathered parts of the product at the place, when it has a configuration.
    GatheredParts* configuredParts(const std::size_t* index)
    {
        const auto found = index != nullptr ? parts_.find(*index) : parts_.end();
        return found != parts_.end() && found->second.configuredAt.hasValue() ? &found->second : nullptr;
    }

    /// The gathered parts of the product of the row, when it is one of the walk's with a configuration.
    GatheredParts* configuredProductOf(const sql_fundamentals::PreparedQuery& row)
    {
        return configuredParts(productOf(row));
    }

    template <typename OnRow>
    void forEachRow(const std::string& text, OnRow&& onRow)
    {
        sql_fundamentals::PreparedQuery query(session_, text);
        query.runAll(std::forward<OnRow>(onRow));
    }

    /// The text of the row's product id, as SQLite would give it; made here for a number, which
    /// SQLite would convert into a copy of its own.
    static std::string productIdOf(const sql_fundamentals::PreparedQuery& row, std::int64_t number)
    {
        return row.isIntegerAt(0) ? std::to_string(number) : sql_fundamentals::readText(row, 0, "productId");
    }

    /// Reads every row, each row's product number beside it. Rows are taken as they come up to the
    /// bound; from there the rows are counted by product, and a row of a product past the bound is
    /// passed over (its id aside).
    void readBaseRows()
    {
        forEachRow(InstalledProduct::allEntriesText(), [&](const sql_fundamentals::PreparedQuery& row) {
            const std::int64_t number = row.int64At(0);
            if (records_.size() >= wholeBound_ && !countingProducts_) {
                countProducts();
            }
            if (countingProducts_ && productsSeen_.count(number) == 0) {
                if (productsSeen_.size() >= wholeBound_) {
                    if (onIdPastBound_) {
                        onIdPastBound_(productIdOf(row, number));
                    }
                    return;
                }
                productsSeen_.insert(number);
            }
            records_.push_back(internals::readRecord(row, productIdOf(row, number), languages_));
            numbers_.push_back(number);
        });
    }

    /// The products among the rows read so far, counted once the rows reach the bound: a library
    /// that large is rare, and below it the rows need no set.
    void countProducts()
    {
        countingProducts_ = true;
        productsSeen_.insert(numbers_.begin(), numbers_.end());
    }

    /// Every row's product number with its place, in number order (a product's first row first);
    /// a later row of the same product (two language rows match it) is one of repeatedRows_.
    void indexRows()
    {
        rowsByNumber_.reserve(numbers_.size());
        for (std::size_t index = 0; index < numbers_.size(); ++index) {
            rowsByNumber_.emplace_back(numbers_[index], index);
        }
        // Rows often come nearly in the order of their numbers, with a few out of place: a case that
        // std::sort's pivots handle poorly, where a merge sort stays n log n.
        std::stable_sort(rowsByNumber_.begin(), rowsByNumber_.end());
        std::size_t groupStart = 0;
        for (std::size_t place = 1; place < rowsByNumber_.size(); ++place) {
            if (rowsByNumber_[place].first != rowsByNumber_[groupStart].first) {
                groupStart = place;
            } else {
                repeatedRows_.emplace_back(rowsByNumber_[place].second, rowsByNumber_[groupStart].second);
            }
        }
        numbers_ = {};
        productsSeen_ = {};
    }

    void readDlcs()
    {
        forEachRow(InstalledProduct::allInstalledDlcsText(), [&](const sql_fundamentals::PreparedQuery& row) {
            if (const std::size_t* base = productOf(row, 1)) {
                parts_[*base].dlcs.insert(sql_fundamentals::productIdText(row.int64At(0)));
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
                byKey.reserve(rowsByNumber_.size());
                for (std::size_t place = 0; place < rowsByNumber_.size(); ++place) {
                    // A product's first row only: its other rows take what it reads.
                    if (place == 0 || rowsByNumber_[place - 1].first != rowsByNumber_[place].first) {
                        byKey.emplace(settingsKey(rowsByNumber_[place].second).toString(), rowsByNumber_[place].second);
                    }
                }
            }
            const auto found = byKey.find(row.textAt(0));
            if (found != byKey.end()) {
                ProductSettings settings(settingsKey(found->second));
                settings.readRow(row);
                parts_[found->second].settings = std::move(settings);
                // A key is read once, as a question by the key answers its first row.
                byKey.erase(found);
            }
        });
    }

    fundamentals::GameReleaseKey settingsKey(std::size_t index) const
    {
        return fundamentals::GameReleaseKey(fundamentals::QuvPlatform, records_[index].productId);
    }

    /// The parts of a configuration are asked for only when a product of the walk has one, the
    /// locations and DLC choices only when one has cloud saves or an installation configuration:
    /// each question is a statement prepared on the client's schema.
    void readConfigurations()
    {
        bool anyConfigured = false;
        forEachRow(ProductConfiguration::allRowsText(), [&](const sql_fundamentals::PreparedQuery& row) {
            const std::size_t* index = productOf(row);
            if (index == nullptr) {
                return;
            }
            GatheredParts& product = parts_[*index];
            if (!product.configuredAt.hasValue()) {
                product.configuredAt = ProductConfiguration::createdAtOf(row);
                anyConfigured = true;
            }
        });
        if (!anyConfigured) {
            return;
        }
        bool anyCloudSaves = false;
        forEachRow(CloudSavesConfiguration::allRowsText(), [&](const sql_fundamentals::PreparedQuery& row) {
            GatheredParts* product = configuredProductOf(row);
            if (product != nullptr && !product->cloudSavesEnabled.hasValue()) {
                product->cloudSavesEnabled = CloudSavesConfiguration::enabledOf(row);
                anyCloudSaves = true;
            }
        });
        if (anyCloudSaves) {
            readCloudSavesLocations();
        }
        forEachRow(OverlayConfiguration::allRowsText(), [&](const sql_fundamentals::PreparedQuery& row) {
            const std::size_t* index = productOf(row);
            GatheredParts* product = configuredParts(index);
            if (product != nullptr && !product->overlay.hasValue()) {
                product->overlay = OverlayConfiguration::fromRow(row, records_[*index].productId);
            }
        });
        bool anyInstallation = false;
        forEachRow(InstallationConfiguration::allRowsText(), [&](const sql_fundamentals::PreparedQuery& row) {
            GatheredParts* product = configuredProductOf(row);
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
            GatheredParts* product = configuredProductOf(row);
            if (product != nullptr && product->cloudSavesEnabled.hasValue()) {
                product->cloudSavesLocations.insert(CloudSavesLocations::locationOf(row));
            }
        });
    }

    void readDlcChoices()
    {
        forEachRow(InstallationConfiguration::allChoicesText(), [&](const sql_fundamentals::PreparedQuery& row) {
            GatheredParts* product = configuredProductOf(row);
            if (product != nullptr && product->installDlcsWithBaseGame.hasValue()) {
                product->dlcChoices.insert(InstallationConfiguration::choiceOf(row));
            }
        });
    }

    /// A product that the query answered twice gets what was read for it at its first row: its
    /// settings are those of the first row's id, read or default, which the checks refuse under
    /// another id (another value of the same number).
    void copyPartsToRepeatedRows()
    {
        for (const auto& [repeated, first] : repeatedRows_) {
            const auto original = parts_.find(first);
            if (original != parts_.end()) {
                parts_[repeated] = original->second;
            } else if (records_[repeated].productId != records_[first].productId) {
                parts_[repeated].settings = ProductSettings(settingsKey(first));
            }
        }
    }

    void dropRepeatedRows()
    {
        std::vector<bool> dropped(records_.size(), false);
        for (const auto& entry : repeatedRows_) {
            dropped[entry.first] = true;
        }
        // Each record's new place: its old one less the dropped rows before it.
        std::vector<std::size_t> newPlace(records_.size(), 0);
        std::size_t kept = 0;
        for (std::size_t index = 0; index < records_.size(); ++index) {
            newPlace[index] = kept;
            if (!dropped[index] && kept++ != index) {
                records_[kept - 1] = std::move(records_[index]);
            }
        }
        records_.resize(kept);
        std::size_t placed = 0;
        for (const auto& [number, index] : rowsByNumber_) {
            if (!dropped[index]) {
                rowsByNumber_[placed++] = {number, newPlace[index]};
            }
        }
        rowsByNumber_.resize(placed);
    }

    /// Gives the record its parts, and runs the checks that making its entity runs, in their order.
    void finish(std::size_t index)
    {
        InstalledProductRecord& record = records_[index];
        const std::string& id = record.productId;
        const auto gathered = parts_.find(index);
        if (gathered == parts_.end()) {
            // The default settings and configuration of the record's own id.
            ProductConfiguration::checkProductId(id);
            InstalledProduct::check(id, record.generation, record.installationPath, id, id);
            return;
        }
        record.parts = std::make_shared<const InstalledProductParts>(assemble(id, gathered->second));
        parts_.erase(gathered);
        InstalledProduct::check(id, record.generation, record.installationPath, record.parts->settings.key().productId(),
                                record.parts->configuration.productId());
    }

    static InstalledProductParts assemble(const std::string& id, GatheredParts& product)
    {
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
        ProductSettings settings = product.settings.hasValue()
                                       ? std::move(product.settings.value())
                                       : ProductSettings(fundamentals::GameReleaseKey(fundamentals::QuvPlatform, id));
        return InstalledProductParts{std::move(product.dlcs), std::move(settings), std::move(configuration)};
    }

    sql_fundamentals::DatabaseSession& session_;
    const std::size_t wholeBound_;
    const std::function<void(std::string&&)>& onIdPastBound_;
    Languages languages_;
    std::vector<InstalledProductRecord> records_;
    /// The parts of the products that the other tables hold any of, by their place in records_.
    std::unordered_map<std::size_t, GatheredParts> parts_;
    /// The product number (as the tables key it) of each row of records_, while the rows are read.
    std::vector<std::int64_t> numbers_;
    /// Set once the rows reach the bound: the products seen since.
    bool countingProducts_ = false;
    std::unordered_set<std::int64_t> productsSeen_;
    /// Every row's product number (as the tables key it) with its place in records_, in number order.
    std::vector<std::pair<std::int64_t, std::size_t>> rowsByNumber_;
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
    Walk walk(session, wholeBound, onIdPastBound);
    walk.run();
    for (InstalledProductRecord& record : walk.records()) {
        onProduct(record.product());
        // Each record goes as its product is made: the walk never holds both for every product.
        record = {};
    }
}

void InstalledProduct::readAll(sql_fundamentals::DatabaseSession& session, InstalledProductRecords& records,
                               std::size_t wholeBound, const std::function<void(std::string&&)>& onIdPastBound)
{
    Walk walk(session, wholeBound, onIdPastBound);
    walk.run();
    walk.takeRecords(records);
}

namespace {

/// The number whose decimal text (as SQLite writes an integer) the text is, if it is one.
std::optional<std::int64_t> integerOf(const std::string& text)
{
    std::int64_t number = 0;
    const char* const end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc() || last != end || std::to_string(number) != text) {
        return std::nullopt;
    }
    return number;
}

} // namespace

const InstalledProductRecord* InstalledProductRecords::find(const std::string& productId) const
{
    // A record's id is its integer's decimal text, or the text SQLite gives another value (whose
    // number may be any): the text of an integer is found by its number, any other text by a look
    // at every record.
    if (const auto number = integerOf(productId)) {
        const auto place = std::lower_bound(byNumber.begin(), byNumber.end(), std::make_pair(*number, std::size_t{0}));
        const bool found =
            place != byNumber.end() && place->first == *number && records[place->second].productId == productId;
        return found ? &records[place->second] : nullptr;
    }
    const auto record = std::find_if(records.begin(), records.end(),
                                     [&](const InstalledProductRecord& candidate) { return candidate.productId == productId; });
    return record != records.end() ? &*record : nullptr;
}

} // namespace holvex::product_management

#include "storage/InstalledProduct.h"

#include "foundation/StringUtils.h"
#include "storage/Product.h"
#include "storage/ProductChangeNotification.h"
#include "storage/PreparedQuery.h"
#include "storage/ProductConfigurationSupport.h"
#include "storage/TypedQueues.h"

#include <Poco/Nullable.h>

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <mutex>
#include <random>
#include <utility>

namespace holvex::product_management {

using Poco::Data::Keywords::bind;
using Poco::Data::Keywords::into;
using Poco::Data::Keywords::now;
using sql_fundamentals::DatabaseOperationResult;
using sql_fundamentals::EntityOperationResult;
using sql_fundamentals::productIdValue;
namespace language = fundamentals::language;

namespace {

fundamentals::Optional<std::uint64_t> toBuildId(const fundamentals::Optional<std::int64_t>& value)
{
    if (!value.hasValue()) {
        return {};
    }
    return static_cast<std::uint64_t>(value.value());
}

std::mt19937_64 seededGenerator()
{
    static std::mutex randomDeviceMutex;
    static std::random_device randomDevice;
    std::lock_guard<std::mutex> lock(randomDeviceMutex);
    return std::mt19937_64(randomDevice());
}

std::int64_t newInstallationId(sql_fundamentals::DatabaseSession& session, std::mt19937_64& generator)
{
    std::uniform_int_distribution<std::int64_t> distribution(1, std::numeric_limits<std::int64_t>::max());
    for (;;) {
        const std::int64_t candidate = distribution(generator);
        std::uint32_t count = 0;
        sql_fundamentals::ReadStatement statement(session);
        statement << "SELECT COUNT(installationId) FROM InstalledBaseProducts WHERE installationId == :installationId;",
            bind(candidate), into(count), now;
        if (count == 0) {
            return candidate;
        }
    }
}

/// The sub-select of the language id of a (product, build, language code) combination.
std::string languageSubSelect(const char* productParameter, const char* buildParameter, bool hasBuildId)
{
    return fmt::format("(SELECT al.languageId FROM AvailableLanguages AS al INNER JOIN Languages AS l "
                       "ON al.languageId = l.id WHERE al.productId = {} AND al.buildId {} AND l.code = :code)",
                       productParameter, hasBuildId ? fmt::format("= {}", buildParameter) : std::string("IS NULL"));
}

void insertInstalledDlcs(sql_fundamentals::DatabaseSession& session, const std::string& baseId,
                         const std::set<std::string>& dlcIds)
{
    for (const std::string& dlcId : dlcIds) {
        const sql_fundamentals::Product dlc(dlcId, {}, baseId);
        if (!sql_fundamentals::hasEntry(session, dlc)) {
            session.store(dlc);
        }
        sql_fundamentals::WriteStatement statement(session);
        statement << "INSERT OR IGNORE INTO InstalledProducts (productId) VALUES (:productId);",
            bind(productIdValue(dlcId)), now;
    }
}

void deleteUninstalledDlcs(sql_fundamentals::DatabaseSession& session, const std::string& baseId,
                           const std::set<std::string>& dlcIds)
{
    std::string kept;
    for (std::size_t index = 0; index < dlcIds.size(); ++index) {
        kept += fmt::format("{}:dlc{}", index == 0 ? "" : ", ", index);
    }
    sql_fundamentals::WriteStatement statement(session);
    statement << "DELETE FROM InstalledProducts WHERE productId IN (SELECT ip.productId FROM InstalledProducts AS ip "
                 "INNER JOIN Products AS p ON ip.productId = p.id WHERE p.parentId = :baseId"
              << (dlcIds.empty() ? std::string() : " AND ip.productId NOT IN (" + kept + ")") << ");",
        bind(productIdValue(baseId));
    for (const std::string& dlcId : dlcIds) {
        statement, bind(productIdValue(dlcId));
    }
    statement.execute();
}

} // namespace

bool operator==(const InstalledProductBuild& left, const InstalledProductBuild& right)
{
    return left.productId == right.productId && left.buildId == right.buildId && left.language == right.language
           && left.branch == right.branch && left.latestBuildId == right.latestBuildId && left.dlcs == right.dlcs;
}

std::string toString(const InstalledProductBuild& build)
{
    const std::string languageName = build.language == language::QuvLanguage::None
                                         ? std::string("Unknown")
                                         : language::languageInfo(build.language).englishName;
    return fmt::format("productId '{}' (language '{}' buildId '{}' latestBuildId '{}' branch '{}' dlcs '{}')",
                       build.productId, languageName, build.buildId.valueOrDefault(),
                       build.latestBuildId.valueOrDefault(), build.branch.hasValue() ? *build.branch : "(none)",
                       fundamentals::join(std::vector<std::string>(build.dlcs.begin(), build.dlcs.end()), " "));
}

InstalledProduct::InstalledProduct(InstalledProductBuild build, ProductSettings settings,
                                   ProductConfiguration configuration, std::int64_t installationId,
                                   std::uint8_t generation, std::string installationPath,
                                   fundamentals::Optional<InstallationDate> installationDate)
    : build_(std::move(build)), settings_(std::move(settings)), configuration_(std::move(configuration)),
      installationId_(installationId), generation_(generation), installationPath_(std::move(installationPath)),
      installationDate_(std::move(installationDate))
{
    const std::string& productId = build_.productId;
    if (generation_ > latestGeneration) {
        throw error_handling::TracedError(fmt::format(
            "The generation for '{}' cannot be greater than the latest generation. The supplied generation is {}, "
            "but the latest is {}.",
            productId, generation_, latestGeneration));
    }
    if (installationPath_.empty()) {
        throw error_handling::TracedError("The path to '" + productId + "' cannot be empty.");
    }
    if (settings_.key().productId() != productId) {
        throw error_handling::TracedError("An installed product cannot have two different settings product IDs '"
                                          + productId + "' to '" + settings_.key().productId() + "'.");
    }
    if (configuration_.productId() != productId) {
        throw error_handling::TracedError("An installed product cannot two different configuration product IDs '"
                                          + productId + "' to '" + configuration_.productId() + "'.");
    }
}

InstalledProduct::InstalledProduct(const std::string& productId)
    : build_{productId, {}, {}, {}, language::QuvLanguage::None, {}},
      settings_(fundamentals::GameReleaseKey(fundamentals::QuvPlatform, productId)), configuration_(productId),
      installationId_(0), generation_(0)
{
}

const std::string& InstalledProduct::allEntriesText()
{
    static const std::string text =
        "SELECT ibp.productId, ibp.generation, l.code, ibp.installationPath, ibp.installationId, ibp.buildId, "
        "ibp.branch, STRFTIME('%s', ibp.installationDate) AS installationDate, ilbi.buildId AS latestBuildId "
        "FROM InstalledBaseProducts AS ibp "
        "INNER JOIN AvailableLanguages AS al "
        "ON ibp.languageId = al.languageId "
        "AND (ibp.buildId = al.buildId OR (ibp.buildId IS NULL AND al.buildId IS NULL)) "
        "AND ibp.productId = al.productId "
        "INNER JOIN Languages AS l "
        "ON al.languageId = l.id "
        "LEFT OUTER JOIN ImportedLatestBuildIds AS ilbi "
        "ON ibp.productId = ilbi.productId ";
    return text;
}

namespace {

const char* const installedDlcIdsText = "SELECT ip.productId AS dlcId FROM InstalledProducts AS ip INNER JOIN Products AS p "
                                        "ON ip.productId = p.id WHERE p.parentId = :productId;";

// Every installed DLC with its base product. The per-product question above scans the installed
// products each time (the client keeps no index on parentId): a walk asks this one once instead.
const char* const allInstalledDlcsText = "SELECT ip.productId, p.parentId FROM InstalledProducts AS ip INNER JOIN Products "
                                         "AS p ON ip.productId = p.id WHERE p.parentId IS NOT NULL;";

/// The language of a code as language::fromCode answers it; the rows repeat a handful of codes.
class Languages {
public:
    language::QuvLanguage of(const std::string& code)
    {
        const auto known = languages_.find(code);
        if (known != languages_.end()) {
            return known->second;
        }
        const language::QuvLanguage found = language::fromCode(code);
        languages_.emplace(code, found);
        return found;
    }

private:
    std::map<std::string, language::QuvLanguage> languages_;
};

/// What a row of the all-entries query says of its product, the DLCs, settings and configuration
/// aside. Column 0 is the product id.
struct BaseRow {
    BaseRow(const sql_fundamentals::PreparedQuery& row, std::string id, Languages& languages)
    {
        productId = std::move(id);
        generation = sql_fundamentals::readUInt8(row, 1, "generation");
        installedLanguage = languages.of(sql_fundamentals::readText(row, 2, "code"));
        installationPath = sql_fundamentals::readText(row, 3, "installationPath");
        installationId = sql_fundamentals::readInt64(row, 4, "installationId");
        buildId = toBuildId(sql_fundamentals::readNullableInt64(row, 5, "buildId"));
        branch = sql_fundamentals::readNullableText(row, 6, "branch");
        latestBuildId = toBuildId(sql_fundamentals::readNullableInt64(row, 8, "latestBuildId"));
        installationDate = sql_fundamentals::readNullableTimePoint(row, 7, "installationDate");
    }

    InstalledProductBuild build(std::set<std::string> dlcs)
    {
        return InstalledProductBuild{std::move(productId), buildId, latestBuildId, std::move(dlcs),
                                     installedLanguage, std::move(branch)};
    }

    std::string productId;
    std::uint8_t generation = 0;
    language::QuvLanguage installedLanguage = language::QuvLanguage::None;
    std::string installationPath;
    std::int64_t installationId = 0;
    fundamentals::Optional<std::uint64_t> buildId;
    fundamentals::Optional<std::string> branch;
    fundamentals::Optional<std::uint64_t> latestBuildId;
    fundamentals::Optional<InstalledProduct::InstallationDate> installationDate;
};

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
        forEachRow(allInstalledDlcsText, [&](const sql_fundamentals::PreparedQuery& row) {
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

void InstalledProduct::readAll(sql_fundamentals::DatabaseSession& session,
                               const std::function<void(InstalledProduct&&)>& onProduct, std::size_t wholeBound,
                               const std::function<void(std::string&&)>& onIdPastBound)
{
    Walk(session, wholeBound, onIdPastBound).run(onProduct);
}

EntityOperationResult InstalledProduct::retrieve(sql_fundamentals::DatabaseSession& session)
{
    const std::string productId = build_.productId;
    const std::uint64_t number = productIdValue(productId);
    sql_fundamentals::PreparedQuery query(session, allEntriesText() + "WHERE ibp.productId = :productId");
    Languages languages;
    fundamentals::Optional<BaseRow> found;
    query.run(number, [&](const sql_fundamentals::PreparedQuery& row) {
        if (!found.hasValue()) {
            found = BaseRow(row, productId, languages);
        }
    });
    if (!found.hasValue()) {
        return {DatabaseOperationResult::MissingEntity,
                "The installed base product was not found for '" + productId + "'."};
    }
    InstalledProductBuild build = found->build(installedDlcIds(session, productId));
    ProductSettings settings(fundamentals::GameReleaseKey(fundamentals::QuvPlatform, productId));
    if (sql_fundamentals::hasEntry(session, settings)) {
        session.retrieve(settings);
    }
    ProductConfiguration configuration(productId);
    if (sql_fundamentals::hasEntry(session, configuration)) {
        session.retrieve(configuration);
    }
    *this = InstalledProduct(std::move(build), std::move(settings), std::move(configuration), found->installationId,
                             found->generation, std::move(found->installationPath), std::move(found->installationDate));
    return {DatabaseOperationResult::Retrieved, {}};
}

EntityOperationResult InstalledProduct::store(sql_fundamentals::DatabaseSession& session) const
{
    if (build_.language == language::QuvLanguage::None) {
        return {DatabaseOperationResult::InvalidData,
                "An installed product build cannot have an unknown language when storing."};
    }
    sql_fundamentals::Product product(build_.productId);
    session.retrieve(product);
    if (product.parentId().hasValue()) {
        return {DatabaseOperationResult::InvalidData,
                "An installed product build should be based upon a base product ID when storing."};
    }
    return exists(session) ? updateBaseProduct(session) : insertBaseProduct(session);
}

EntityOperationResult InstalledProduct::insertBaseProduct(sql_fundamentals::DatabaseSession& session) const
{
    const std::string& productId = build_.productId;
    std::mt19937_64 generator = seededGenerator();
    const sql_fundamentals::Product product(productId);
    if (!sql_fundamentals::hasEntry(session, product)) {
        session.store(product);
    }
    {
        sql_fundamentals::WriteStatement statement(session);
        statement << "INSERT OR IGNORE INTO InstalledProducts (productId) VALUES (:productId);",
            bind(productIdValue(productId)), now;
    }
    insertInstalledDlcs(session, productId, build_.dlcs);
    const std::int64_t installationId = newInstallationId(session, generator);

    // Values are bound in the order in which their names occur in the text.
    std::uint32_t changes = 0;
    sql_fundamentals::WriteStatement statement(session);
    statement << "INSERT INTO InstalledBaseProducts (productId, generation, languageId, installationPath, "
                 "installationId, buildId, branch, installationDate) VALUES (:productId, :generation, "
              << languageSubSelect(":productIdLang", ":buildIdLang", build_.buildId.hasValue())
              << ", :installationPath, :installationId, :buildId, :branch, "
                 "DATETIME(:installationDate, 'unixepoch'));\nSELECT CHANGES();",
        bind(productIdValue(productId)), bind(sql_fundamentals::generationValue(generation_)),
        bind(productIdValue(productId));
    if (build_.buildId.hasValue()) {
        statement, bind(static_cast<std::int64_t>(build_.buildId.value()));
    }
    statement, bind(language::toCode(build_.language)), bind(installationPath_),
        bind(sql_fundamentals::installationIdValue(installationId)),
        bind(sql_fundamentals::nullableValue(build_.buildId)), bind(sql_fundamentals::nullableValue(build_.branch)),
        bind(sql_fundamentals::nullableValue(installationDate_)), into(changes);
    statement.execute();

    if (changes == 0) {
        return {DatabaseOperationResult::NoRecordsModified,
                "Inserting installed base product information failed for " + toString(*this)
                    + " when using the new installation ID " + std::to_string(installationId) + "."};
    }
    installationId_ = installationId;
    // The settings are stored from a copy: the store is const and the caller keeps its settings.
    session.store(configuration_).storeMoved(ProductSettings(settings_));
    if (build_.latestBuildId.hasValue()) {
        sql_fundamentals::WriteStatement latest(session);
        latest << "INSERT INTO ImportedLatestBuildIds (productId, buildId) VALUES (:productId, :buildId)",
            bind(productIdValue(productId)), bind(static_cast<std::int64_t>(build_.latestBuildId.value())), now;
    }
    return {DatabaseOperationResult::Inserted, {}};
}

EntityOperationResult InstalledProduct::updateBaseProduct(sql_fundamentals::DatabaseSession& session) const
{
    const std::string& productId = build_.productId;
    if (installationId_ == 0) {
        return {DatabaseOperationResult::InvalidData, "The installation ID must be valid when storing an update."};
    }
    InstalledProduct stored(productId);
    session.retrieve(stored);
    if (stored == *this) {
        return {DatabaseOperationResult::AlreadyUpToDate, {}};
    }
    deleteUninstalledDlcs(session, productId, build_.dlcs);
    insertInstalledDlcs(session, productId, build_.dlcs);
    session.store(configuration_).storeMoved(ProductSettings(settings_));
    if (build_.latestBuildId.hasValue()) {
        sql_fundamentals::WriteStatement latest(session);
        latest << "INSERT OR REPLACE INTO ImportedLatestBuildIds(productId, buildId) VALUES(:productId, :buildId);",
            bind(productIdValue(productId)), bind(static_cast<std::int64_t>(build_.latestBuildId.value())), now;
    } else {
        sql_fundamentals::WriteStatement latest(session);
        latest << "DELETE FROM ImportedLatestBuildIds WHERE productId = :productId", bind(productIdValue(productId)),
            now;
    }

    std::uint32_t changes = 0;
    sql_fundamentals::WriteStatement statement(session);
    statement << "UPDATE InstalledBaseProducts SET generation = :generation, languageId = "
              << languageSubSelect(":langProductId", ":langBuildId", build_.buildId.hasValue())
              << ", installationPath = :installationPath, installationId = :installationId, buildId = :buildId, "
                 "branch = :branch WHERE productId = :productId;\nSELECT CHANGES();",
        bind(sql_fundamentals::generationValue(generation_)), bind(productIdValue(productId));
    if (build_.buildId.hasValue()) {
        statement, bind(static_cast<std::int64_t>(build_.buildId.value()));
    }
    statement, bind(language::toCode(build_.language)), bind(installationPath_),
        bind(sql_fundamentals::installationIdValue(installationId_)),
        bind(sql_fundamentals::nullableValue(build_.buildId)), bind(sql_fundamentals::nullableValue(build_.branch)),
        bind(productIdValue(productId)), into(changes);
    statement.execute();
    if (changes == 0) {
        return {DatabaseOperationResult::NoRecordsModified,
                "The installed base product '" + productId + "' did not update any records."};
    }
    return {DatabaseOperationResult::Updated, {}};
}

void InstalledProduct::remove(sql_fundamentals::DatabaseSession& session) const
{
    // The schema's cascades act only where foreign keys are enforced, so every row of the
    // installation goes explicitly: nothing is left to show the product as installed.
    const std::uint64_t productId = productIdValue(build_.productId);
    std::uint32_t latestRows = 0;
    std::uint32_t baseRows = 0;
    std::uint32_t installedRows = 0;
    sql_fundamentals::WriteStatement latest(session);
    latest << "DELETE FROM ImportedLatestBuildIds WHERE productId = :productId;\nSELECT CHANGES();", bind(productId),
        into(latestRows), now;
    sql_fundamentals::WriteStatement base(session);
    base << "DELETE FROM InstalledBaseProducts WHERE productId = :productId;\nSELECT CHANGES();", bind(productId),
        into(baseRows), now;
    sql_fundamentals::WriteStatement installed(session);
    installed << "DELETE FROM InstalledProducts WHERE productId = :productId OR productId IN (SELECT ip.productId "
                 "FROM InstalledProducts AS ip INNER JOIN Products AS p ON ip.productId = p.id "
                 "WHERE p.parentId = :parentProductId);\nSELECT CHANGES();",
        bind(productId), bind(productId), into(installedRows), now;
    if (latestRows + baseRows + installedRows == 0) {
        throw error_handling::TracedError("No installed product records found to delete, " + build_.productId + ".");
    }
}

bool InstalledProduct::exists(sql_fundamentals::DatabaseSession& session) const
{
    std::uint32_t count = 0;
    sql_fundamentals::ReadStatement statement(session);
    statement << "SELECT COUNT(*) FROM InstalledBaseProducts WHERE productId = :productId LIMIT 1",
        bind(productIdValue(build_.productId)), into(count), now;
    return count != 0;
}

void InstalledProduct::notifyChanged() const
{
    announceGameDataChange(fundamentals::GameReleaseKey(fundamentals::QuvPlatform, build_.productId),
                           fundamentals::installedProductChanged);
}

bool operator==(const InstalledProduct& left, const InstalledProduct& right)
{
    return left.installationId_ == right.installationId_ && left.generation_ == right.generation_
           && left.build_ == right.build_ && left.settings_ == right.settings_
           && left.configuration_ == right.configuration_ && left.installationPath_ == right.installationPath_
           && left.installationDate_ == right.installationDate_;
}

std::string toString(const InstalledProduct& product)
{
    return fmt::format("Product Build: {} at '{}' with settings {} with {} and its installation is identified by {} "
                       "for content generation {}",
                       product.build(), product.installationPath(), product.settings(), product.configuration(),
                       static_cast<std::uint64_t>(product.installationId()), product.generation());
}

std::ostream& operator<<(std::ostream& stream, const InstalledProduct& product)
{
    return stream << toString(product);
}

std::set<std::string> installedDlcIds(sql_fundamentals::DatabaseSession& session, const std::string& productId)
{
    sql_fundamentals::PreparedQuery query(session, installedDlcIdsText);
    std::set<std::string> ids;
    query.run(productIdValue(productId), [&](const sql_fundamentals::PreparedQuery& row) {
        ids.insert(sql_fundamentals::productIdText(row.int64At(0)));
    });
    return ids;
}

} // namespace holvex::product_management

#include "storage/InstalledProduct.h"
#include "storage/InstalledProductInternal.h"

#include "foundation/StringUtils.h"
#include "storage/Product.h"
#include "storage/ProductChangeNotification.h"
#include "storage/PreparedQuery.h"
#include "storage/ProductConfigurationSupport.h"
#include "storage/TypedQueues.h"

#include <Poco/Nullable.h>

#include <functional>
#include <limits>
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
using internals::Languages;

namespace {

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
    check(build_.productId, generation_, installationPath_, settings_.key().productId(), configuration_.productId());
}

void InstalledProduct::check(const std::string& productId, std::uint8_t generation, const std::string& installationPath,
                             const std::string& settingsProductId, const std::string& configurationProductId)
{
    if (generation > latestGeneration) {
        throw error_handling::TracedError(fmt::format(
            "The generation for '{}' cannot be greater than the latest generation. The supplied generation is {}, "
            "but the latest is {}.",
            productId, generation, latestGeneration));
    }
    if (installationPath.empty()) {
        throw error_handling::TracedError("The path to '" + productId + "' cannot be empty.");
    }
    if (settingsProductId != productId) {
        throw error_handling::TracedError("An installed product cannot have two different settings product IDs '"
                                          + productId + "' to '" + settingsProductId + "'.");
    }
    if (configurationProductId != productId) {
        throw error_handling::TracedError("An installed product cannot two different configuration product IDs '"
                                          + productId + "' to '" + configurationProductId + "'.");
    }
}

InstalledProduct InstalledProductRecord::product() const
{
    InstalledProductBuild build{productId, buildId, latestBuildId, parts ? parts->dlcs : std::set<std::string>(),
                                language, branch};
    if (parts) {
        return InstalledProduct(std::move(build), parts->settings, parts->configuration, installationId, generation,
                                installationPath, installationDate);
    }
    return InstalledProduct(std::move(build), ProductSettings(fundamentals::GameReleaseKey(fundamentals::QuvPlatform, productId)),
                            ProductConfiguration(productId), installationId, generation, installationPath,
                            installationDate);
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

} // namespace

EntityOperationResult InstalledProduct::retrieve(sql_fundamentals::DatabaseSession& session)
{
    const std::string productId = build_.productId;
    const std::uint64_t number = productIdValue(productId);
    sql_fundamentals::PreparedQuery query(session, allEntriesText() + "WHERE ibp.productId = :productId");
    Languages languages;
    fundamentals::Optional<InstalledProductRecord> found;
    query.run(number, [&](const sql_fundamentals::PreparedQuery& row) {
        if (!found.hasValue()) {
            found = internals::readRecord(row, productId, languages);
        }
    });
    if (!found.hasValue()) {
        return {DatabaseOperationResult::MissingEntity,
                "The installed base product was not found for '" + productId + "'."};
    }
    std::set<std::string> dlcs = installedDlcIds(session, productId);
    ProductSettings settings(fundamentals::GameReleaseKey(fundamentals::QuvPlatform, productId));
    if (sql_fundamentals::hasEntry(session, settings)) {
        session.retrieve(settings);
    }
    ProductConfiguration configuration(productId);
    if (sql_fundamentals::hasEntry(session, configuration)) {
        session.retrieve(configuration);
    }
    found->parts = std::make_shared<const InstalledProductParts>(
        InstalledProductParts{std::move(dlcs), std::move(settings), std::move(configuration)});
    *this = found->product();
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

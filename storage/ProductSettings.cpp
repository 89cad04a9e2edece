/*
 * Maps one game's settings between an object in memory and a row of the ProductSettings table. The
 * release key selects the row: retrieve fills the other members from it through readRow, store
 * writes them back, and remove and exists work on the same key. readRow relies on the column order
 * of allRowsText, so the two must change together. Writing and announcing are separate steps, as
 * store and remove do not call notifyChanged themselves.
 */
#include "storage/ProductSettings.h"

#include "foundation/StringUtils.h"
#include "storage/ColumnReaders.h"
#include "storage/DatabaseStream.h"
#include "storage/PreparedQuery.h"
#include "storage/ProductChangeNotification.h"
#include "storage/ReleaseKeySerialisation.h"
#include "storage/TypedQueues.h"


#include <utility>

namespace holvex::product_management {

using Poco::Data::Keywords::bind;
using Poco::Data::Keywords::into;
using Poco::Data::Keywords::now;
using sql_fundamentals::DatabaseOperationResult;
using sql_fundamentals::EntityOperationResult;

// Members are initialised in the order the class declares them, where the key comes last although
// it is the first parameter; the list keeps that order.
ProductSettings::ProductSettings(fundamentals::GameReleaseKey key, bool autoUpdate, bool cloudStorage, bool overlay,
                                 bool desktopShortcut, bool customLaunchParameters,
                                 fundamentals::Optional<std::uint64_t> selectedBuildId,
                                 fundamentals::Optional<std::string> branch,
                                 fundamentals::Optional<std::string> branchPassword,
                                 fundamentals::Optional<bool> areModsEnabled)
    : autoUpdate_(autoUpdate), cloudStorage_(cloudStorage), overlay_(overlay), desktopShortcut_(desktopShortcut),
      customLaunchParameters_(customLaunchParameters), selectedBuildId_(std::move(selectedBuildId)),
      branch_(std::move(branch)), branchPassword_(std::move(branchPassword)),
      areModsEnabled_(std::move(areModsEnabled)), key_(std::move(key))
{
}

// Puts another object's settings under this object's key. With key A here and key B in the source,
// the result keeps A and holds B's switches, build and branch, so a later store writes them to A's
// row. Copy assignment is defaulted and replaces the key as well.
ProductSettings& ProductSettings::operator=(ProductSettings&& other) noexcept
{
    // Moving out of the optionals can leave them absent, so an unguarded self-assignment could
    // lose the build, branch and password.
    if (this == &other) {
        return *this;
    }
    autoUpdate_ = other.autoUpdate_;
    cloudStorage_ = other.cloudStorage_;
    overlay_ = other.overlay_;
    desktopShortcut_ = other.desktopShortcut_;
    customLaunchParameters_ = other.customLaunchParameters_;
    selectedBuildId_ = std::move(other.selectedBuildId_);
    branch_ = std::move(other.branch_);
    branchPassword_ = std::move(other.branchPassword_);
    areModsEnabled_ = std::move(other.areModsEnabled_);
    // When this key is already filled, the source keeps its own key, although its optionals have
    // been moved from.
    if (isEmptyReleaseKey(key_)) {
        key_ = std::move(other.key_);
    }
    return *this;
}

// The text ends without a semicolon so that retrieve can append its WHERE clause. It is built on
// first use and the reference stays valid until static objects are destroyed.
const std::string& ProductSettings::allRowsText()
{
    static const std::string text =
        "SELECT gameReleaseKey, selectedBuildId, branch, password, autoUpdate, cloudStorage, overlay, desktopShortcut, "
        "customLaunchParameters, areModsEnabled FROM ProductSettings";
    return text;
}

void ProductSettings::readRow(const sql_fundamentals::PreparedQuery& row)
{
    // Column indexes count from 0, and column 0 is the release key, which is not read here. The id
    // comes back as a signed 64-bit integer and is cast to unsigned below, so a stored -1 would
    // read as 18446744073709551615.
    const auto buildId = sql_fundamentals::readNullableInt64(row, 1, "selectedBuildId");
    auto branch = sql_fundamentals::readNullableText(row, 2, "branch");
    auto password = sql_fundamentals::readNullableText(row, 3, "password");
    autoUpdate_ = sql_fundamentals::readBool(row, 4, "autoUpdate");
    cloudStorage_ = sql_fundamentals::readBool(row, 5, "cloudStorage");
    overlay_ = sql_fundamentals::readBool(row, 6, "overlay");
    desktopShortcut_ = sql_fundamentals::readBool(row, 7, "desktopShortcut");
    customLaunchParameters_ = sql_fundamentals::readBool(row, 8, "customLaunchParameters");
    // Unlike branch and password, a NULL here replaces the old value, and so does a NULL build id
    // on the next lines.
    areModsEnabled_ = sql_fundamentals::readNullableBool(row, 9, "areModsEnabled");
    selectedBuildId_ = buildId.hasValue() ? fundamentals::Optional<std::uint64_t>(static_cast<std::uint64_t>(*buildId))
                                          : fundamentals::Optional<std::uint64_t>();
    // An object holding branch "beta" that reads a row with a NULL branch still holds "beta"
    // afterwards; reading into a newly constructed object avoids carrying values over.
    if (branch.hasValue()) {
        branch_ = std::move(branch);
    }
    if (password.hasValue()) {
        branchPassword_ = std::move(password);
    }
}

// A missing row is reported through the result rather than thrown, and the members then keep what
// they held before, for instance the constructor's defaults.
EntityOperationResult ProductSettings::retrieve(sql_fundamentals::DatabaseSession& session)
{
    sql_fundamentals::PreparedQuery query(session, allRowsText() + " WHERE gameReleaseKey = ?;");
    bool found = false;
    query.run(key_.toString(), [&](const sql_fundamentals::PreparedQuery& row) {
        // Only the first row is taken. The upsert in store names gameReleaseKey as its conflict
        // target, which requires the column to be unique, so no second row is expected.
        if (!found) {
            readRow(row);
            found = true;
        }
    });
    if (!found) {
        return {DatabaseOperationResult::MissingEntity,
                fmt::format("Can't find product settings with given key '{}'.", key_)};
    }
    return {DatabaseOperationResult::Retrieved, {}};
}

EntityOperationResult ProductSettings::store(sql_fundamentals::DatabaseSession& session) const
{
    // The key's own row goes first because the settings row refers to it; if that row already
    // exists, this step adds nothing.
    session.store(sql_fundamentals::GameReleaseKeySerialisation(key_));
    // An upsert of the named columns rather than a replace of the row: columns the desktop client
    // owns and this entity does not hold (selectedLaunchParameters) keep their values.
    std::uint32_t changes = 0;
    sql_fundamentals::WriteStatement statement(session);
    // Values are bound by position, so the column list, the placeholders and the bind calls must
    // keep the same order; the placeholder names do not pick the value. CHANGES() reports the
    // connection's latest write, which is why it directly follows the upsert in the same text.
    statement << "\nINSERT INTO ProductSettings\n(\n\tgameReleaseKey,\n\tselectedBuildId,\n\tbranch,\n\tpassword,"
                 "\n\tautoUpdate,\n\tcloudStorage,\n\toverlay,\n\tdesktopShortcut,\n\tcustomLaunchParameters,"
                 "\n\tareModsEnabled\n)\n\tVALUES\n\t(\n\t\t:gameReleaseKey,\n\t\t:buildId,\n\t\t:branch,"
                 "\n\t\t:password,\n\t\t:autoUpdate,\n\t\t:cloudStorage,\n\t\t:overlay,\n\t\t:shortcut,"
                 "\n\t\t:customLaunchParameters,\n\t\t:areModsEnabled\n\t)\nON CONFLICT(gameReleaseKey) DO UPDATE SET"
                 "\n\tselectedBuildId = excluded.selectedBuildId,\n\tbranch = excluded.branch,"
                 "\n\tpassword = excluded.password,\n\tautoUpdate = excluded.autoUpdate,"
                 "\n\tcloudStorage = excluded.cloudStorage,\n\toverlay = excluded.overlay,"
                 "\n\tdesktopShortcut = excluded.desktopShortcut,"
                 "\n\tcustomLaunchParameters = excluded.customLaunchParameters,"
                 "\n\tareModsEnabled = excluded.areModsEnabled;\nSELECT\n\tCHANGES();\n\t\t",
        bind(key_.toString()), bind(sql_fundamentals::nullableValue(selectedBuildId_)),
        bind(sql_fundamentals::nullableValue(branch_)), bind(sql_fundamentals::nullableValue(branchPassword_)),
        bind(autoUpdate_), bind(cloudStorage_), bind(overlay_), bind(desktopShortcut_), bind(customLaunchParameters_),
        bind(sql_fundamentals::nullableValue(areModsEnabled_)), into(changes), now;
    // A fresh insert and an update on conflict both count as 1 change, so both end in the Inserted
    // result below.
    if (changes == 0) {
        return {DatabaseOperationResult::NoRecordsModified,
                fmt::format("No records modified, when updating product settings for game '{}'.", key_)};
    }
    return {DatabaseOperationResult::Inserted, {}};
}

// Deletes only the settings row; the key's row in ReleaseKeys stays. Since there is no result to
// return, a count of 0 becomes an exception, so a caller that accepts a missing row has to ask
// exists first or catch it.
void ProductSettings::remove(sql_fundamentals::DatabaseSession& session) const
{
    std::uint32_t changes = 0;
    sql_fundamentals::WriteStatement statement(session);
    statement << "\nDELETE FROM ProductSettings\n\tWHERE gameReleaseKey = :grk;\nSELECT\n\tCHANGES();\n\t\t",
        bind(key_.toString()), into(changes), now;
    if (changes == 0) {
        throw sql_fundamentals::GeneralDatabaseError(
            fmt::format("No product settings record found to delete under the release key '{}'", key_));
    }
}

const std::string& ProductSettings::existsText()
{
    static const std::string text =
        "\nSELECT\n\tCOUNT(*)\nFROM\n\tProductSettings\nWHERE\n\tgameReleaseKey = :gameReleaseKey;\n\t\t";
    return text;
}

// COUNT yields a row even when nothing matches, so an absent game gives 0 and not an empty result.
bool ProductSettings::exists(sql_fundamentals::DatabaseSession& session) const
{
    sql_fundamentals::PreparedQuery query(session, existsText());
    return query.count(key_.toString()) > 0;
}

// Passes on only the key and the change code, not the new values, so whoever needs those has to
// read them separately.
void ProductSettings::notifyChanged() const
{
    announceGameDataChange(key_, fundamentals::productSettingsChanged);
}

// The key takes part too, so identical settings of two games are unequal. A newly added member
// must be compared here as well, or changes to it go unnoticed.
bool operator==(const ProductSettings& left, const ProductSettings& right)
{
    return left.key_ == right.key_ && left.autoUpdate_ == right.autoUpdate_
           && left.cloudStorage_ == right.cloudStorage_ && left.overlay_ == right.overlay_
           && left.desktopShortcut_ == right.desktopShortcut_
           && left.customLaunchParameters_ == right.customLaunchParameters_
           && left.selectedBuildId_ == right.selectedBuildId_ && left.branch_ == right.branch_
           && left.branchPassword_ == right.branchPassword_ && left.areModsEnabled_ == right.areModsEnabled_;
}

// Either condition is enough. These are the same two cases that GameReleaseKeySerialisation::store
// refuses, so move assignment replaces just those keys that could not be stored.
bool isEmptyReleaseKey(const fundamentals::GameReleaseKey& key)
{
    return key.platform() == fundamentals::UnknownPlatform || key.productId().empty();
}

std::string toString(const ProductSettings& settings)
{
    // The shortened password goes into a local, leaving the settings untouched; it stays absent
    // when no password is set. The fmt formatter also goes through this function, so formatted
    // output gets the same treatment.
    fundamentals::Optional<std::string> password;
    if (settings.branchPassword().hasValue()) {
        password = fundamentals::abbreviate(settings.branchPassword().value());
    }
    return fmt::format("key: {}; selectedBuildId: {}; selectedBranch: {}; branchPassword: {}; autoUpdateEnabled: {}; "
                       "cloudStorageEnabled: {}; overlayEnabled: {}; desktopShortcut: {}; customLaunchParameters: {}; "
                       "areModsEnabled: {}",
                       settings.key(), settings.selectedBuildId(), settings.branch(), password, settings.autoUpdate(),
                       settings.cloudStorage(), settings.overlay(), settings.desktopShortcut(),
                       settings.customLaunchParameters(), settings.areModsEnabled());
}

} // namespace holvex::product_management

/*
 * Keeps a game's release key as a row of the ReleaseKeys table. store validates the key, asks
 * exists, and inserts only when no row is found, so storing a key again reports AlreadyUpToDate.
 * remove skips both checks and judges by the number of deleted rows.
 */
#include "storage/ReleaseKeySerialisation.h"

#include "storage/DatabaseStream.h"

#include <cstdint>

namespace holvex::sql_fundamentals {

using Poco::Data::Keywords::bind;
using Poco::Data::Keywords::into;
using Poco::Data::Keywords::now;

GameReleaseKeySerialisation::GameReleaseKeySerialisation(const fundamentals::GameReleaseKey& key) : key_(key) {}

EntityOperationResult GameReleaseKeySerialisation::store(DatabaseSession& session) const
{
    // The text form is both the bound value and the name used in the error messages.
    const std::string text = key_.toString();
    // Both validity checks come before any SQL, so a refused key never reaches the database.
    if (key_.platform() == fundamentals::UnknownPlatform) {
        return {DatabaseOperationResult::InvalidData,
                "Failed to store game release key, '" + text + "' due to invalid platform."};
    }
    if (key_.productId().empty()) {
        return {DatabaseOperationResult::InvalidData,
                "Failed to store game release key, '" + text + "' due to invalid platform product identifier."};
    }
    if (exists(session)) {
        return {DatabaseOperationResult::AlreadyUpToDate, {}};
    }
    std::uint32_t changes = 0;
    WriteStatement statement(session);
    statement << "\nINSERT\n\tINTO ReleaseKeys\n\t([key])\n\tVALUES (:grk);\nSELECT\n\tCHANGES();\n\t\t\t",
        bind(text), into(changes), now;
    // The insert names a single row, so a count other than 1 means the key was not added.
    if (changes != 1) {
        return {DatabaseOperationResult::NoRecordsModified, "Failed to insert new game release key, '" + text + "'."};
    }
    return {DatabaseOperationResult::Inserted, {}};
}

// Failure is thrown here, whereas store returns it as a result.
void GameReleaseKeySerialisation::remove(DatabaseSession& session) const
{
    const std::string text = key_.toString();
    std::uint32_t changes = 0;
    WriteStatement statement(session);
    statement << "\nDELETE\n\tFROM ReleaseKeys\n\tWHERE [key] = :grk;\nSELECT\n\tCHANGES();\n\t\t\t", bind(text),
        into(changes), now;
    if (changes != 1) {
        throw GeneralDatabaseError("Failed to delete game release key, '" + text + "'.");
    }
}

// Matches on the key's text, the same form that store inserts.
bool GameReleaseKeySerialisation::exists(DatabaseSession& session) const
{
    std::uint32_t count = 0;
    ReadStatement statement(session);
    statement << "\nSELECT\n\tCOUNT([key])\n\tFROM ReleaseKeys\n\tWHERE [key] = :grk\n\t\t\t", bind(key_.toString()),
        into(count), now;
    return count > 0;
}

} // namespace holvex::sql_fundamentals

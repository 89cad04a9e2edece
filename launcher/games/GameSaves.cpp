/*
 * Turns a saves root into the character data of the newest save below it. Building a
 * NewestGameSave drives the whole path: the constructor checks its arguments, the loader picks a
 * save folder by time, and that folder's metadata file is parsed into GameData. The loader answers
 * with a path relative to its saves directory, which the record joins to a full path before it
 * reads. Failures leave the constructor as exceptions, so a caller gets a finished record or none.
 */
#include "launcher/games/GameSaves.h"

#include "foundation/files/FileOperations.h"
#include "foundation/files/FileReading.h"
#include "foundation/json/Json.h"
#include "foundation/TracedError.h"
#include "logging/QtFormatters.h"

#include <Poco/JSON/Object.h>

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace orv::game_handling {

using holvex::error_handling::TracedError;
using holvex::fundamentals::Optional;

namespace internals {

namespace {

const std::string saveContext = "Nexvale Prime save";

/// The member as text, or the JSON error of a missing member or a value that is no text.
std::string stringMember(const Poco::JSON::Object& object, const std::string& name, const std::string& context)
{
    // Poco's get answers a missing name with an empty value, so the presence check comes first and
    // keeps a missing member apart from a mistyped one.
    holvex::json::requireField(context, object, name);
    return holvex::json::convertValue<std::string>(object.get(name), context, name);
}

/// The member as an object, or the JSON error of a missing member or a value that is no object.
Poco::JSON::Object objectMember(const Poco::JSON::Object& object, const std::string& name, const std::string& context)
{
    holvex::json::requireField(context, object, name);
    return holvex::json::convertValue<Poco::JSON::Object>(object.get(name), context, name);
}

} // namespace

Optional<QString> NexvalePrimeSaveLoader::findNewestSave() const
{
    const QDir directory(savesDirectory());
    // QDir::Time sorts the latest change first, which is why first() below is the newest. With
    // AutoSave-3 changed at 10:00 and ManualSave-1 at 10:05, the answer is
    // "ManualSave-1/metadata.9.json".
    const QFileInfoList saves =
        directory.entryInfoList({QStringLiteral("AutoSave-*"), QStringLiteral("ManualSave-*"),
                                 QStringLiteral("QuickSave-*")},
                                QDir::Dirs, QDir::Time);
    if (saves.isEmpty()) {
        return {};
    }
    const QString folderName = QDir(saves.first().absoluteFilePath()).dirName();
    // Whether the metadata file exists is not checked here. NewestGameSave::readMetadata throws
    // when it is missing; there is no fallback to an older save.
    return QDir::cleanPath(folderName + QDir::separator() + QStringLiteral("metadata.9.json"));
}

QString NexvalePrimeSaveLoader::savesDirectory() const
{
    return QDir::cleanPath(QDir::cleanPath(savesRoot()) + QDir::separator() + QStringLiteral("Nexvale Prime"));
}

GameData NexvalePrimeSaveLoader::readMetadata(const QString& metadataPath) const
{
    const std::string path = metadataPath.toStdString();
    const Optional<std::string> text = holvex::file_system::readFile(path);
    // A file that cannot be read and a text that is no JSON object both end as an empty root and
    // share the error below.
    const Optional<Poco::JSON::Object> root = text ? holvex::json::parseObject(text.value()) : Optional<Poco::JSON::Object>();
    if (!root) {
        throw TracedError(fmt::format("Failed to deserialize Nexvale Prime game save file '{}'.", path));
    }
    const std::string rootType = stringMember(root.value(), "RootType", saveContext);
    // The type is checked before "Data" is touched, so JSON of another kind fails with its type in
    // the message and not with a missing member.
    if (rootType != "saveMetadataContainer") {
        throw TracedError(
            fmt::format("The contents Nexvale Prime game save file '{}' is an unexpected type '{}'.", path, rootType));
    }
    const Poco::JSON::Object data = objectMember(root.value(), "Data", saveContext);
    const Poco::JSON::Object metadata = objectMember(data, "metadata", "Data object");
    const std::string bodyGender = stringMember(metadata, "bodyGender", "Metadata object");
    const std::string brainGender = stringMember(metadata, "brainGender", "Metadata object");

    GameData gameData;
    gameData.bodyGender = genderFromText(bodyGender);
    gameData.brainGender = genderFromText(brainGender);
    return gameData;
}

} // namespace internals

NewestGameSave::NewestGameSave(QString savesRootPath, environment::OrvGameId game)
    : gameId(std::move(game)), savesRoot(std::move(savesRootPath))
{
    if (gameId != environment::nexvalePrimeGameId) {
        throw std::logic_error(fmt::format("The game '{}' saved game files is not supported.", gameId));
    }
    // Takes the member, as the parameter savesRootPath has been moved from by now.
    loader = std::make_unique<internals::NexvalePrimeSaveLoader>(savesRoot);
    // Must come before the search: with an empty root, savesDirectory would be "/Nexvale Prime", a
    // folder at the root of the drive.
    if (savesRoot.isEmpty()) {
        throw TracedError(fmt::format("The path to the game save for '{}' cannot be empty.", gameId));
    }
    newestSave = loader->findNewestSave();
    gameData.reset();
    if (newestSave) {
        readMetadata(newestSave.value());
    }
}

void NewestGameSave::readMetadata(const QString& newestSavePath)
{
    const QString fullPath = QDir::cleanPath(loader->savesDirectory() + QDir::separator() + newestSavePath);
    if (!holvex::file_system::fileExists(fullPath.toStdString())) {
        throw TracedError(fmt::format("Failed to locate the save file '{}' for the game '{}'.", fullPath, gameId));
    }
    gameData = loader->readMetadata(fullPath);
}

} // namespace orv::game_handling

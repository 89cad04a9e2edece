#pragma once
// Finding the newest save of the first game and reading its character data.
//
// The saves lie below a saves root that the caller passes in: the game's saves directory holds one
// folder per save ("AutoSave-*", "ManualSave-*", "QuickSave-*"), each with the metadata file
// "metadata.9.json". Every failure is an exception; only the newest save is ever read.

#include "foundation/Optional.h"
#include "launcher/games/GameData.h"
#include "launcher/games/GameIdentifiers.h"

#include <QString>

#include <memory>
#include <utility>

namespace orv::game_handling {

/// A game's save reader.
class GameSaveLoader {
public:
    explicit GameSaveLoader(QString savesRoot) : savesRoot_(std::move(savesRoot)) {}
    virtual ~GameSaveLoader() = default;

    /// The newest save's metadata file, relative to savesDirectory; empty when there is no save.
    virtual holvex::fundamentals::Optional<QString> findNewestSave() const = 0;
    /// The folder that holds the game's save folders.
    virtual QString savesDirectory() const = 0;
    /// The character data of one metadata file.
    virtual GameData readMetadata(const QString& metadataPath) const = 0;

    const QString& savesRoot() const noexcept { return savesRoot_; }

private:
    QString savesRoot_;
};

namespace internals {

/// The save reader of the first game.
class NexvalePrimeSaveLoader : public GameSaveLoader {
public:
    using GameSaveLoader::GameSaveLoader;

    /// The save folder with the latest modification time of its own (to the millisecond; equal
    /// times go to the name that sorts first), as "<folder>/metadata.9.json". Hidden folders and
    /// plain files do not count.
    holvex::fundamentals::Optional<QString> findNewestSave() const override;
    /// The cleaned saves root, a separator and "Nexvale Prime".
    QString savesDirectory() const override;
    /// Throws TracedError when the file cannot be read as a JSON object or is no save metadata,
    /// JsonError for a missing or mistyped member, and std::logic_error for an unknown gender.
    GameData readMetadata(const QString& metadataPath) const override;
};

} // namespace internals

/// The newest save of a game, read once when the record is built.
struct NewestGameSave {
    /// Finds and reads the newest save. Throws std::logic_error for a game other than the first
    /// (before touching the disk), TracedError for an empty saves root or a newest save without its
    /// metadata file, and the loader's errors for a broken one. No save at all is no failure.
    NewestGameSave(QString savesRoot, environment::OrvGameId game);

    /// Reads the save's metadata (relative to the loader's saves directory) into gameData.
    void readMetadata(const QString& newestSavePath);

    environment::OrvGameId gameId;
    QString savesRoot;
    std::unique_ptr<GameSaveLoader> loader;
    holvex::fundamentals::Optional<QString> newestSave;
    holvex::fundamentals::Optional<GameData> gameData;
};

} // namespace orv::game_handling

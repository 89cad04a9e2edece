#pragma once
// The page's window onto the games: the initial game with its platform, version, editions and the
// body gender of its newest save; the games found per store platform and those with goodies; the
// editions last played; the mods switch and the mod deployment's progress. The page's launch,
// goodies and mods requests leave as typed request signals; those that open a folder or a file in
// another program go at a limited rate.
// It lives on the main thread, as every context does (launcher/frontend/FrontendContext.h).

#include "foundation/Optional.h"
#include "foundation/SupportedPlatform.h"
#include "launcher/frontend/FrontendContext.h"
#include "launcher/frontend/FrontendMetaTypes.h"
#include "launcher/frontend/RateLimit.h"
#include "launcher/games/GameData.h"
#include "launcher/games/GameIdentifiers.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <set>
#include <string>

namespace orv::launcher_frontend {

/// The initial game's values, fixed for the whole run.
struct InitialGameValues {
    environment::OrvGameId gameId;
    holvex::fundamentals::SupportedPlatform platform;
    holvex::fundamentals::Optional<std::string> gameVersion;
    holvex::fundamentals::Optional<game_handling::GameData> gameData;
    std::set<configuration::EditionName> editions;
};

class GameContext : public frontend_contexts::FrontendContext {
    Q_OBJECT
    Q_PROPERTY(QString gameId READ gameId NOTIFY gameIdChanged)
    Q_PROPERTY(QString platform READ platform NOTIFY platformChanged)
    Q_PROPERTY(QVariant characterBodyGender READ characterBodyGender NOTIFY characterBodyGenderChanged)
    Q_PROPERTY(QVariant gameVersion READ gameVersion NOTIFY gameVersionChanged)
    Q_PROPERTY(QVariantMap detectedGames READ detectedGames WRITE setDetectedGames NOTIFY detectedGamesChanged)
    Q_PROPERTY(
        QStringList gamesWithGoodies READ gamesWithGoodies WRITE setGamesWithGoodies NOTIFY detectedGoodiesChanged)
    Q_PROPERTY(QStringList editions READ editions NOTIFY editionsChanged)
    Q_PROPERTY(QMap<QString, QString> lastPlayedEditions READ lastPlayedEditions NOTIFY lastPlayedEditionsChanged)
    Q_PROPERTY(QVariant isOrvModsEnabled READ isOrvModsEnabled WRITE setIsOrvModsEnabled NOTIFY isOrvModsEnabledChanged)

public:
    /// How many goodies folders and mod error logs a page may have opened within folderOpenSpan.
    static constexpr std::size_t folderOpenLimit = 5;
    static constexpr std::chrono::milliseconds folderOpenSpan{10000};

    /// The clock is for tests.
    GameContext(InitialGameValues values, QObject* parent,
                const launcher_ui::internals::SteadyClock& clock = launcher_ui::internals::steadyClock());

    frontend_contexts::ContextRegistration registration() override;

    QString gameId() const;
    QString platform() const;
    /// Null without a save; else "Female", "Male", or "<NULL>" for a save without body gender.
    QVariant characterBodyGender() const;
    QVariant gameVersion() const;
    QVariantMap detectedGames() const;
    /// A page write: stores a different value without emitting.
    void setDetectedGames(QVariantMap value);
    QStringList gamesWithGoodies() const;
    void setGamesWithGoodies(QStringList value);
    /// In ascending text order.
    QStringList editions() const;
    QMap<QString, QString> lastPlayedEditions() const;
    QVariant isOrvModsEnabled() const;
    void setIsOrvModsEnabled(QVariant value);

signals:
    void launchInitialGameRequested(orv::configuration::EditionName edition);
    void launchNonInitialGameRequested(holvex::fundamentals::SupportedPlatform platform,
                                       orv::environment::OrvGameId game);
    void openGoodiesDirectoryRequested(orv::environment::OrvGameId game);
    void modsEnabledChangeRequested(bool isEnabled);
    void modsDeployAbortRequested();
    void openModsErrorLogRequested();
    void launchFailed(QString supportedPlatform, QString orvGameId);
    void detectedGamesChanged(QVariantMap detected);
    void gameIdChanged(QString newValue);
    void platformChanged(QString newValue);
    void characterBodyGenderChanged(QVariant newValue);
    void gameVersionChanged(QVariant newValue);
    void gameRewardStatusFetched(QString gameId, QVariant reply);
    void detectedGoodiesChanged(QStringList newValue);
    void editionsChanged(QStringList newValue);
    void lastPlayedEditionsChanged(QMap<QString, QString> newValue);
    void isOrvModsEnabledChanged(QVariant newValue);
    void orvModsDeployStarted();
    void orvModsDeployProgress(int completed);
    void orvModsDeploySucceeded();
    void orvModsDeployFailed(int exitCode);

public slots:
    void launchInitialGame(QString editionName);
    void launchNonInitialGame(QString platform, QString gameId);
    void openGoodiesDirectory(QString gameId);
    void setOrvModsEnabled(bool isEnabled);
    void abortOrvModDeploy();
    void openOrvModsErrorLog();
    void onLaunchFailed(holvex::fundamentals::SupportedPlatform platform, orv::environment::OrvGameId game);
    void onGamesDetected(orv::launcher_frontend::DetectedGamesByPlatform detected);
    void onGameRewardStatusFetched(orv::environment::OrvGameId game, holvex::fundamentals::Optional<QString> reply);
    void onGoodiesDetected(orv::launcher_frontend::GameIdSet gamesWithGoodies);
    void onLastPlayedEditionsChanged(orv::launcher_frontend::LastPlayedEditionsByGame editions);
    void onModsEnabledChanged(holvex::fundamentals::Optional<bool> isEnabled);

private:
    environment::OrvGameId gameId_;
    holvex::fundamentals::SupportedPlatform platform_;
    holvex::fundamentals::Optional<game_handling::GameData> gameData_;
    holvex::fundamentals::Optional<std::string> gameVersion_;
    QVariantMap detectedGames_;
    QStringList gamesWithGoodies_;
    std::set<configuration::EditionName> editions_;
    LastPlayedEditionsByGame lastPlayedEditions_;
    QVariant isOrvModsEnabled_;
    launcher_ui::internals::OpenBudget folderOpens_;
};

} // namespace orv::launcher_frontend

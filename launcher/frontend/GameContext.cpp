#include "launcher/frontend/GameContext.h"

#include "foundation/StringUtils.h"
#include "foundation/TracedError.h"
#include "logging/LogTemplate.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <exception>
#include <utility>

namespace orv::launcher_frontend {

namespace logging = holvex::logging;
using holvex::fundamentals::SupportedPlatform;

GameContext::GameContext(InitialGameValues values, QObject* parent, const launcher_ui::internals::SteadyClock& clock)
    : FrontendContext(parent),
      gameId_(std::move(values.gameId)),
      platform_(std::move(values.platform)),
      gameData_(std::move(values.gameData)),
      gameVersion_(std::move(values.gameVersion)),
      editions_(std::move(values.editions)),
      folderOpens_("goodies folders and mod error logs", folderOpenLimit, folderOpenSpan, clock)
{
}

frontend_contexts::ContextRegistration GameContext::registration()
{
    return {QStringLiteral("game"), this, {}};
}

QString GameContext::gameId() const
{
    return gameId_.toQString();
}

QString GameContext::platform() const
{
    return QString::fromStdString(platform_.toString());
}

QVariant GameContext::characterBodyGender() const
{
    if (!gameData_) {
        return {};
    }
    // "<NULL>" for a save without body gender, as the Optional formatter writes an empty value.
    return QString::fromStdString(fmt::format("{}", gameData_->bodyGender));
}

QVariant GameContext::gameVersion() const
{
    return gameVersion_ ? QVariant(QString::fromStdString(*gameVersion_)) : QVariant();
}

QVariantMap GameContext::detectedGames() const
{
    return detectedGames_;
}

void GameContext::setDetectedGames(QVariantMap value)
{
    // The page's own write is not echoed back to it.
    if (value != detectedGames_) {
        detectedGames_ = std::move(value);
    }
}

QStringList GameContext::gamesWithGoodies() const
{
    return gamesWithGoodies_;
}

void GameContext::setGamesWithGoodies(QStringList value)
{
    frontend_contexts::updateProperty(gamesWithGoodies_, std::move(value),
                                      [this](const QStringList& stored) { emit detectedGoodiesChanged(stored); });
}

QStringList GameContext::editions() const
{
    QStringList names;
    for (const configuration::EditionName& edition : editions_) {
        names.append(edition.toQString());
    }
    return names;
}

QMap<QString, QString> GameContext::lastPlayedEditions() const
{
    QMap<QString, QString> editions;
    for (const auto& [game, edition] : lastPlayedEditions_) {
        editions.insert(game.toQString(), edition.toQString());
    }
    return editions;
}

QVariant GameContext::isOrvModsEnabled() const
{
    return isOrvModsEnabled_;
}

void GameContext::setIsOrvModsEnabled(QVariant value)
{
    frontend_contexts::updateProperty(isOrvModsEnabled_, std::move(value),
                                      [this](const QVariant& stored) { emit isOrvModsEnabledChanged(stored); });
}

void GameContext::launchInitialGame(QString editionName)
{
    emit launchInitialGameRequested(configuration::EditionName(editionName));
}

void GameContext::launchNonInitialGame(QString platform, QString gameId)
{
    try {
        std::string platformText = platform.toStdString();
        logging::logInformation("Requested to launch '{}' on the '{}' platform instead.",
                                logging::outsideText(gameId.toStdString()), logging::outsideText(platformText));
        environment::OrvGameId game(gameId);
        SupportedPlatform supportedPlatform(std::move(platformText));
        emit launchNonInitialGameRequested(supportedPlatform, game);
    } catch (const std::exception& error) {
        logging::logError("Failed to prepare the requested game, {}, for launching. {}",
                          logging::outsideText(gameId.toStdString()),
                          logging::outsideText(holvex::error_handling::messageOf(error)));
    }
}

void GameContext::openGoodiesDirectory(QString gameId)
{
    if (!folderOpens_.allow()) {
        return;
    }
    logging::logInformation("Requested to open goodies directory for '{}'.",
                            logging::outsideText(gameId.toStdString()));
    emit openGoodiesDirectoryRequested(environment::OrvGameId(gameId));
}

void GameContext::setOrvModsEnabled(bool isEnabled)
{
    // The page sees its choice at once; the application's answer comes through onModsEnabledChanged.
    setIsOrvModsEnabled(isEnabled);
    emit modsEnabledChangeRequested(isEnabled);
}

void GameContext::abortOrvModDeploy()
{
    logging::logInformation("Requested to abort ORVmod deploy.");
    emit modsDeployAbortRequested();
}

void GameContext::openOrvModsErrorLog()
{
    if (!folderOpens_.allow()) {
        return;
    }
    emit openModsErrorLogRequested();
}

void GameContext::onLaunchFailed(SupportedPlatform platform, environment::OrvGameId game)
{
    emit launchFailed(QString::fromStdString(platform.toString()), game.toQString());
}

void GameContext::onGamesDetected(DetectedGamesByPlatform detected)
{
    QVariantMap games;
    for (const auto& [platform, ids] : detected) {
        QStringList texts;
        for (const environment::OrvGameId& id : ids) {
            texts.append(id.toQString());
        }
        const QString platformText = QString::fromStdString(platform.toString());
        games.insert(platformText, QVariant(texts));
        logging::logDebug("Games detected for platform '{}': [{}].", platformText, texts);
    }
    // Emitted on every detection, also when nothing changed: the page refreshes its lists by it.
    detectedGames_ = std::move(games);
    emit detectedGamesChanged(detectedGames_);
}

void GameContext::onGameRewardStatusFetched(environment::OrvGameId game, holvex::fundamentals::Optional<QString> reply)
{
    if (!reply) {
        emit gameRewardStatusFetched(game.toQString(), QVariant());
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        logging::logError("The game reward for '{}' reply parsing failed with '{}' at offset {}. Reply: '{}'", game,
                          static_cast<int>(error.error), error.offset, logging::outsideText(reply->toStdString()));
        return;
    }
    emit gameRewardStatusFetched(game.toQString(), document.toVariant());
}

void GameContext::onGoodiesDetected(GameIdSet gamesWithGoodies)
{
    QStringList ids;
    for (const environment::OrvGameId& id : gamesWithGoodies) {
        ids.append(id.toQString());
    }
    gamesWithGoodies_ = std::move(ids);
    emit detectedGoodiesChanged(gamesWithGoodies_);
}

void GameContext::onLastPlayedEditionsChanged(LastPlayedEditionsByGame editions)
{
    if (editions == lastPlayedEditions_) {
        return;
    }
    lastPlayedEditions_ = std::move(editions);
    emit lastPlayedEditionsChanged(lastPlayedEditions());
}

void GameContext::onModsEnabledChanged(holvex::fundamentals::Optional<bool> isEnabled)
{
    setIsOrvModsEnabled(isEnabled ? QVariant(*isEnabled) : QVariant());
}

} // namespace orv::launcher_frontend

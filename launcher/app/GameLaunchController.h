#pragma once
// Starts an edition of the game that the launcher stands in front of, with the arguments handed on
// from the launcher's command line, the mods argument when the user's mods are on, and an optional
// hold-back until the mods have been deployed.

#include "foundation/Optional.h"
#include "launcher/app/GameEnvironment.h"
#include "launcher/games/GameIdentifiers.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <string>

namespace orv::launcher_application {

class GameLaunchController : public QObject {
    Q_OBJECT

public:
    /// The game directory (also the game's working folder), the arguments handed on to the game in
    /// their order, and the editions with their executables relative to the game directory.
    GameLaunchController(std::string gameDirectory, QStringList arguments, configuration::Editions editions);

    /// Appends the argument unless an equal one (case-sensitive) is in the list already.
    void addArgument(const QString& argument);
    /// Remembers the edition for the next onPerformDelayedLaunch, in place of any remembered before.
    void enableDelayedLaunch(const configuration::EditionName& edition);
    /// Forgets the remembered edition.
    void disableDelayedLaunch();

    /// The arguments the game gets, in order.
    const QStringList& arguments() const noexcept { return arguments_; }

signals:
    void launchFailed();
    void launchSucceeded(orv::configuration::EditionName edition);

public slots:
    /// Starts the edition now and emits exactly one of the two signals; an edition not in the
    /// editions, or a start that throws, logs an error line.
    void onLaunchGame(orv::configuration::EditionName edition);
    /// Stores the flag; true appends "-modded" once, false removes every "-modded".
    void setModsEnabled(bool isEnabled);

public:
    Q_INVOKABLE bool modsEnabled() const noexcept { return modsEnabled_; }

public slots:
    /// Launches the remembered edition, which stays remembered; without one, only an error line.
    void onPerformDelayedLaunch();

private:
    std::string gameDirectory_;
    configuration::Editions editions_;
    QStringList arguments_;
    holvex::fundamentals::Optional<configuration::EditionName> delayedLaunchEdition_;
    bool modsEnabled_ = false;
};

} // namespace orv::launcher_application
